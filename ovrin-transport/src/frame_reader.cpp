#include "ovrin-transport/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace ovrin::transport {

std::span<std::uint8_t> FrameReader::reserve(std::size_t min) {
  if (capacity_ - end_ >= min) return {block_.get() + end_, capacity_ - end_};
  const std::size_t live = end_ - start_;
  // Slices handed out still point into the block; only a block nobody else holds may
  // have its bytes moved.
  if (block_ && block_.use_count() == 1 && capacity_ - live >= min) {
    if (live > 0) std::memmove(block_.get(), block_.get() + start_, live);
  } else {
    // Headroom of an eighth: a large payload that follows its frame's header and body in
    // the same block then fits without moving the bytes already read, frame after frame.
    // Room for several reads: small frames then move their unread tail only every few
    // reads instead of after each one.
    const std::size_t wanted = std::max(live + min + (live + min) / 8, MIN_BLOCK);
    auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(wanted);
    if (live > 0) std::memcpy(fresh.get(), block_.get() + start_, live);
    block_ = std::move(fresh);
    capacity_ = wanted;
  }
  start_ = 0;
  end_ = live;
  return {block_.get() + end_, capacity_ - end_};
}

Bytes FrameReader::take(std::size_t n) {
  if (n == 0) return {};
  Bytes out(std::shared_ptr<const void>(block_, block_.get()), block_.get() + start_, n);
  start_ += n;
  return out;
}

}  // namespace ovrin::transport
