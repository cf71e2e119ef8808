/*
 * Gives the probe the log library's quoting rule for texts, single characters and lists, plus the
 * shortest float text that reads back exactly.
 */
#include "quoted.hpp"

#include <array>
#include <charconv>

#include <ovrin-log/escape.hpp>

namespace ovrin::probe {

std::string quoted_text(std::string_view text) { return ovrin::log::quoted_text(text); }

std::string quoted_char(char32_t c) {
  std::string out = "'";
  ovrin::log::append_escaped(out, c, U'\'');
  out.push_back('\'');
  return out;
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string shortest_float(float value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // If to_chars fails, end is replaced by the buffer start, so the result is an empty string.
  return std::string(buffer.data(), ec == std::errc{} ? end : buffer.data());
}

}  // namespace ovrin::probe
