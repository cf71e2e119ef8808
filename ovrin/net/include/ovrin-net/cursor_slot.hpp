#pragma once
// The newest remote cursor picture, handed from the session to the window. A burst of
// shapes costs the window one event and one conversion: the session replaces a picture
// still waiting, and only an empty slot's store produces an event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ovrin::net {

struct CursorPicture {
  std::vector<std::uint8_t> argb;  // width * height * 4 bytes; empty for a malformed shape
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  bool operator==(const CursorPicture&) const = default;
};

class CursorShapeSlot {
 public:
  // Stores `picture`; true when the slot was empty (the window must be told).
  bool store(CursorPicture picture) {
    std::lock_guard lock(mutex_);
    const bool was_empty = !picture_.has_value();
    picture_ = std::move(picture);
    return was_empty;
  }
  // Takes the waiting picture out, leaving the slot empty.
  [[nodiscard]] std::optional<CursorPicture> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(picture_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<CursorPicture> picture_;
};

}  // namespace ovrin::net
