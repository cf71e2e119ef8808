#include "utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace hypr::ipc::detail {
namespace {

// What a lead byte promises: the sequence length and the allowed range of the second byte
// (narrowed to exclude overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  std::size_t len = 0;  // 0: not a lead byte
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
};

Lead lead_of(std::uint8_t b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// How many bytes from `pos` belong to the (possibly truncated) sequence its lead byte starts.
// For a valid sequence that is its full length; for a broken one it is the "maximal subpart"
// that one U+FFFD replaces.
std::size_t sequence_prefix(std::string_view s, std::size_t pos, bool& complete) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const Lead lead = lead_of(byte(pos));
  complete = lead.len == 1;
  if (lead.len <= 1) return 1;
  std::size_t n = 1;
  while (n < lead.len && pos + n < s.size()) {
    const std::uint8_t b = byte(pos + n);
    const bool fits = n == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    ++n;
  }
  complete = n == lead.len;
  return n;
}

// Length of the valid sequence starting at `pos`, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
  bool complete = false;
  const std::size_t n = sequence_prefix(s, pos, complete);
  return complete ? n : 0;
}

// Decodes the valid sequence at `pos` of length `len`.
char32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (len) {
    case 1:
      return byte(pos);
    case 2:
      return ((byte(pos) & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
    case 3:
      return ((byte(pos) & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
    default:
      return ((byte(pos) & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
             ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = valid_sequence_length(bytes, pos);
    if (len != 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      bool complete = false;
      out.append("\xEF\xBF\xBD");
      pos += sequence_prefix(bytes, pos, complete);
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = valid_sequence_length(text, begin);
    if (len == 0 || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0u) == 0x80u) --start;
    const std::size_t len = valid_sequence_length(text, start);
    if (len != end - start || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace hypr::ipc::detail

namespace hypr::ipc {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = detail::valid_sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

}  // namespace hypr::ipc
