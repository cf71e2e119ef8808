#pragma once
// The one way a text that came from outside (a peer, a file, a desktop) is written to a
// terminal, a log or a line-based report: it can neither forge a line nor send control
// sequences to the terminal.
//
//   escape_controls("a\x1b[2Jb\r\n") -> a\u{1b}[2Jb\r\n  (each control character as \n, \r,
//                                                         \t or \u{hex}; nothing else changes)
//   quoted_text("a\"b\\c\n")        -> "a\"b\\c\n"       (the same in quotes, with the quote
//                                                         and the backslash escaped too)
//
// Control characters are C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F). Bytes that
// are not UTF-8 show as U+FFFD, one for each maximal ill-formed subpart.
//
// A text too long to read in a message is shown by its start:
//   shortened_text("a long path", 6) -> "a long…"

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::log {

[[nodiscard]] constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends `c` in escaped form. With a `quote` (not 0), the quote and the backslash are
// escaped as well, so the quoted text reads back unambiguously.
void append_escaped(std::string& out, char32_t c, char32_t quote = 0);

// Appends `text` with its control characters escaped.
void append_escaped(std::string& out, std::string_view text, char32_t quote = 0);

// True when `text` is written unchanged by `escape_controls`.
[[nodiscard]] bool needs_no_escape(std::string_view text);

[[nodiscard]] std::string escape_controls(std::string_view text);

[[nodiscard]] std::string quoted_text(std::string_view text, char32_t quote = U'"');

// `text` when it has at most `max_bytes` bytes; otherwise as many of its first characters
// as fit in `max_bytes` bytes, followed by "…". A character is never split (an ill-formed
// subpart counts as one).
[[nodiscard]] std::string shortened_text(std::string_view text, std::size_t max_bytes);

}  // namespace ovrin::log
