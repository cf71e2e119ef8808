#include "ovrin-log/escape.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

namespace ovrin::log {
namespace {

// Encodes a code point as one to four UTF-8 bytes, e.g. U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, then
// 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Printable ASCII goes through as it is, and almost every text is nothing else.
bool plain_ascii(char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

void append_escaped(std::string& out, char32_t c, char32_t quote) {
  // A zero quote means unquoted text, where the backslash and every quote character pass through
  // unchanged.
  if (quote != 0 && (c == U'\\' || c == quote)) {
    out.push_back('\\');
    append_utf8(out, c);
    return;
  }
  switch (c) {
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
  }
  if (is_control(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

void append_escaped(std::string& out, std::string_view text, char32_t quote) {
  for (std::size_t i = 0; i < text.size();) {
    const char byte = text[i];
    // `char` may be signed, so a byte of a multi-byte sequence fails `plain_ascii` and is decoded
    // below instead.
    if (plain_ascii(byte) && (quote == 0 || (byte != '\\' && static_cast<char32_t>(byte) != quote))) {
      out.push_back(byte);
      ++i;
      continue;
    }
    // `c.length` moves `i` past the whole sequence, so every byte of a character is handled in one
    // step.
    const auto c = utf8::code_point_at(text, i);
    append_escaped(out, c.value, quote);
    i += c.length;
  }
}

bool needs_no_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (plain_ascii(text[i])) {
      ++i;
      continue;
    }
    const auto c = utf8::code_point_at(text, i);
    // Bytes that do not decode as UTF-8 count as needing escapes, just as control characters do.
    if (!c.valid || is_control(c.value)) return false;
    i += c.length;
  }
  return true;
}

std::string escape_controls(std::string_view text) {
  if (needs_no_escape(text)) return std::string(text);
  std::string out;
  // A little headroom, since escaping only makes the text longer.
  out.reserve(text.size() + 8);
  append_escaped(out, text);
  return out;
}

std::string quoted_text(std::string_view text, char32_t quote) {
  std::string out;
  out.reserve(text.size() + 2);
  append_utf8(out, quote);
  append_escaped(out, text, quote);
  append_utf8(out, quote);
  return out;
}

// The ellipsis comes on top of `max_bytes`, so the result can be up to three bytes longer than the
// limit.
std::string shortened_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  for (;;) {
    // Steps one whole character at a time. For example, with "caf\xC3\xA9s" and a limit of 5,
    // `end` goes 3 then 5, and stops because 6 > 5, which gives "café…".
    const std::size_t next = end + utf8::code_point_at(text, end).length;
    if (next > max_bytes) break;
    end = next;
  }
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

}  // namespace ovrin::log
