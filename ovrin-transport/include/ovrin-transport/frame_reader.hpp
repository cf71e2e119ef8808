#pragma once
// The read state of one connection. Everything a receive has read from the stream and
// every header it has checked lives here before the receive suspends, so a receive that
// is abandoned part-way (a select that took another branch) loses nothing: the next
// call continues the same frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ovrin-transport/bytes.hpp"
#include "ovrin-transport/frame.hpp"
#include "ovrin-transport/stream.hpp"

namespace ovrin::transport {

class FrameReader {
 public:
  // Reads always leave at least this much spare room in the receive buffer.
  static constexpr std::size_t MIN_READ = 32768;
  // The smallest receive block.
  static constexpr std::size_t MIN_BLOCK = 8 * MIN_READ;

  explicit FrameReader(ReadHalf half) : half_(std::move(half)) {}

  [[nodiscard]] ReadHalf& half() { return half_; }

  // Bytes received and not yet consumed.
  [[nodiscard]] std::size_t buffered() const { return end_ - start_; }
  [[nodiscard]] std::span<const std::uint8_t> peek() const {
    return {block_.get() + start_, end_ - start_};
  }
  // Spare room of at least `min` bytes after the buffered ones; it may move them.
  [[nodiscard]] std::span<std::uint8_t> reserve(std::size_t min);
  // Marks `n` bytes of the spare room as received.
  void commit(std::size_t n) { end_ += n; }
  // Splits the first `n` buffered bytes off as a shared slice, without copying.
  [[nodiscard]] Bytes take(std::size_t n);
  void discard(std::size_t n) { start_ += n; }

  // Frame state (see the receive algorithm in framed.hpp).
  std::uint64_t skip = 0;
  std::uint32_t payload_left = 0;
  bool header_pending = false;
  FrameHeader pending_header;

 private:
  ReadHalf half_;
  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ovrin::transport
