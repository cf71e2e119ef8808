#pragma once
// The one UTF-8 rule of the tree: the check, the lossy conversion, code points and the
// Unicode White_Space set. Well-formed means RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF. Where bytes are not well-formed, each maximal ill-formed subpart
// (a lead byte and the continuation bytes that still fit it) stands for one U+FFFD.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace ovrin::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What starts at one byte of a text.
struct CodePoint {
  char32_t value = kReplacementChar;  // U+FFFD when `valid` is false
  std::size_t length = 1;             // bytes taken: the sequence, or the ill-formed subpart
  bool valid = false;
};

[[nodiscard]] constexpr CodePoint code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  // The sequence length the lead byte promises and the range its second byte must fall in,
  // narrowed to keep out overlong forms, surrogates and code points above U+10FFFF.
  std::size_t length = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  char32_t value = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return {kReplacementChar, k, false};
    const std::uint8_t b = byte(i + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {kReplacementChar, k, false};
    value = (value << 6) | (b & 0x3Fu);
  }
  return {value, length, true};
}

[[nodiscard]] inline bool is_valid(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Keymaps, MIME types and names are almost all ASCII: step over it eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const CodePoint c = code_point_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

[[nodiscard]] inline bool is_valid(std::span<const std::uint8_t> bytes) {
  return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
[[nodiscard]] inline std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      out.append(kReplacement);
    }
    i += c.length;
  }
  return out;
}

// The code points of `text`, U+FFFD for each maximal ill-formed subpart.
[[nodiscard]] inline std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

// Unicode's White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the well-formed code point at byte `i` is white space; `length` gets the bytes
// it takes (an ill-formed subpart is a code point that is not).
[[nodiscard]] constexpr bool white_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  const CodePoint c = code_point_at(text, i);
  length = c.length;
  return c.valid && is_white_space(c.value);
}

// `text` without trailing White_Space code points.
[[nodiscard]] constexpr std::string_view trim_end_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty()) {
    // Back to the start of the last code point: at most three continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!white_space_at(text, start, length) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// `text` without leading and trailing White_Space code points.
[[nodiscard]] constexpr std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && white_space_at(text, 0, length)) text.remove_prefix(length);
  return trim_end_white_space(text);
}

}  // namespace ovrin::utf8
