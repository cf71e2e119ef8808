/*
 * Turns NUL-terminated strings into valid UTF-8 and trims trailing white space. lossy_utf8 walks
 * the input one sequence at a time, copying each well-formed sequence and substituting replacement
 * for each byte that starts none. trim_end_white_space strips ASCII and wider white-space
 * characters from the end until the text no longer ends in one.
 */
#include "text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace ovrin::va {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  // s must be non-empty. The bounds reject overlong forms (C0, C1, E0 below A0, F0 below 90),
  // surrogates (ED above 9F) and lead bytes past F4 8F. A sequence cut short by the end of s also
  // gives 0.
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The White_Space code points above ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> wide_spaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t trailing_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const char last = text.back();
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  for (const std::string_view space : wide_spaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string lossy_utf8(const char* bytes) {
  if (bytes == nullptr) return {};
  std::string_view rest(bytes, std::strlen(bytes));
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const std::size_t n = sequence_length(rest);
    // An invalid byte costs one replacement and one byte of input, so a trailing E2 82 becomes two
    // replacements.
    if (n == 0) {
      out.append(replacement);
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

// Removes the last white-space character again and again until the text no longer ends in one, so
// an all-space string becomes empty.
std::string_view trim_end_white_space(std::string_view text) {
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace ovrin::va
