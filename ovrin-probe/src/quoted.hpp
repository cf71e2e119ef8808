#pragma once
// The quoted, escaped form in which the probe shows texts, lists and characters: the same
// rule for every report line and message, and the log's (ovrin-log/escape.hpp).
//
//   quoted_text("a\"b\n")   -> "a\"b\n"   (with the quotes; \\, \", \n, \r, \t escaped,
//                                         other control characters as \u{1b})
//   quoted_list({"a", "b"}) -> ["a", "b"]
//   quoted_char(U'w')       -> 'w'        (\' escaped instead of \")
//   shortest_float(1.25f)   -> 1.25       (shortest text that reads back as the same value)

#include <span>
#include <string>
#include <string_view>

namespace ovrin::probe {

// Bytes that are not UTF-8 show as U+FFFD.
[[nodiscard]] std::string quoted_text(std::string_view text);
[[nodiscard]] std::string quoted_char(char32_t c);
[[nodiscard]] std::string quoted_list(std::span<const std::string> items);
[[nodiscard]] std::string shortest_float(float value);

}  // namespace ovrin::probe
