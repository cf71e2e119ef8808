/*
 * Turns well-formed UTF-8 sequences into code points and tests a code point against a fixed set of
 * white-space characters.
 */
#include "unicode.hpp"

namespace ovrin::proto::unicode {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

}  // namespace

char32_t decode(std::string_view text, std::size_t i, std::size_t len) {
  const std::uint8_t lead = byte_at(text, i);
  if (len == 1) return lead;
  // The lead byte keeps its low 7 - len bits, e.g. four bits when len is 3; each continuation byte
  // then adds six more bits.
  char32_t c = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte_at(text, i + k) & 0x3F);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace ovrin::proto::unicode
