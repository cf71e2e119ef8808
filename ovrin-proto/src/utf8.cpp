/*
 * Validates UTF-8 and repairs invalid text, both through utf8_sequence_length. is_valid_utf8 skips
 * ASCII in blocks and fails on the first bad sequence. to_valid_utf8 copies good sequences and
 * swaps each maximal ill-formed subpart for one U+FFFD.
 */
#include "ovrin-proto/utf8.hpp"

#include "utf8_sequence.hpp"

#include <cstddef>
#include <cstring>
#include <string>

namespace ovrin::proto {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Keymaps and MIME types are almost all ASCII: step over it eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word = 0;
      // memcpy loads eight bytes with no unaligned pointer cast; a set top bit in any byte ends
      // the fast path.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    if (i == n) {
      break;
    }
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal = 0;
    const std::size_t len =
        utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(bytes.data()), n), i, maximal);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& maximal) {
  const std::uint8_t lead = static_cast<std::uint8_t>(text[i]);
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0, C1, F5..FF and the continuation bytes 80..BF never start a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // Narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return 0;
    const std::uint8_t b = static_cast<std::uint8_t>(text[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    // maximal counts the lead plus each byte accepted so far. For E2 82 41 it stops at 2, so E2 82
    // becomes one U+FFFD and scanning resumes at 41.
    maximal = k + 1;
  }
  return len;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t maximal = 1;
    const std::size_t len = utf8_sequence_length(text, i, maximal);
    if (len == 0) {
      // The UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace ovrin::proto
