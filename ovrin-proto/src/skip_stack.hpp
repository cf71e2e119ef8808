#pragma once
// The containers a skip is inside of, outermost first. A peer can nest a million
// lists in a 1 MiB body, so levels are stored compactly instead of as fixed-size
// records: each entry is a variable-length number of a few bytes, a run of directly
// nested indefinite lists shares one entry, and (in the skipper) directly nested
// definite lists share one count. The stack thus stays well below the size of the
// input it describes.

#include <cstdint>
#include <optional>
#include <vector>

namespace ovrin::proto {

class SkipStack {
 public:
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  // A definite container with `count` (at least 1) items still to skip.
  void push_count(std::uint64_t count) { push(count << 1); }

  // An indefinite container, open until its break.
  void push_indefinite() {
    std::uint64_t run = 1;
    if (!bytes_.empty() && top_is_indefinite()) {
      run += pop_entry() >> 1;
    }
    push((run << 1) | 1);
  }

  // The count of the innermost container, or nothing when it is indefinite.
  std::optional<std::uint64_t> pop() {
    const std::uint64_t entry = pop_entry();
    if ((entry & 1) == 0) {
      return entry >> 1;
    }
    if (const std::uint64_t run = entry >> 1; run > 1) {
      push(((run - 1) << 1) | 1);
    }
    return std::nullopt;
  }

 private:
  // Entries are written lowest 7-bit group first; every group but the lowest has its
  // top bit set, so reading back from the end finds where an entry starts.
  void push(std::uint64_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value & 0x7F));
    value >>= 7;
    while (value != 0) {
      bytes_.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
      value >>= 7;
    }
  }

  std::uint64_t pop_entry() {
    std::uint64_t value = 0;
    for (;;) {
      const std::uint8_t byte = bytes_.back();
      bytes_.pop_back();
      value = (value << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
  }

  [[nodiscard]] bool top_is_indefinite() const {
    // The lowest group, which holds the tag bit, is the first byte of the top entry.
    std::size_t i = bytes_.size() - 1;
    while ((bytes_[i] & 0x80) != 0) {
      --i;
    }
    return (bytes_[i] & 1) != 0;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace ovrin::proto
