#pragma once
// The containers a skip is inside of, outermost first. A peer can nest a million
// lists in a 1 MiB body, so each level is stored in as few bytes as its count needs
// (one byte for an indefinite list or a count below 128) instead of a fixed-size
// record, which keeps the stack no larger than the input it describes.

#include <cstdint>
#include <optional>
#include <vector>

namespace ovrin::proto {

class SkipStack {
 public:
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  // A definite container with `count` (at least 1) items still to skip.
  void push_count(std::uint64_t count) { push(count); }
  // An indefinite container, open until its break.
  void push_indefinite() { push(0); }

  // The count of the innermost container, or nothing when it is indefinite.
  std::optional<std::uint64_t> pop() {
    // Groups were pushed low to high, so reading back starts at the highest; only the
    // lowest group has its top bit clear.
    std::uint64_t value = 0;
    for (;;) {
      const std::uint8_t byte = bytes_.back();
      bytes_.pop_back();
      value = (value << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) {
        break;
      }
    }
    if (value == 0) {
      return std::nullopt;
    }
    return value;
  }

 private:
  void push(std::uint64_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value & 0x7F));
    value >>= 7;
    while (value != 0) {
      bytes_.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
      value >>= 7;
    }
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace ovrin::proto
