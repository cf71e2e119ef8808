#include <gtest/gtest.h>

#include <string>

#include "ovrin-log/escape.hpp"
#include "ovrin-log/log.hpp"

namespace ovrin::log {
namespace {

struct Case {
  std::string text;
  std::string escaped;  // escape_controls
  std::string quoted;   // quoted with "
};

TEST(Escape, ControlCharactersNeverReachTheOutput) {
  const Case cases[] = {
      {"plain text, 100% ok", "plain text, 100% ok", "\"plain text, 100% ok\""},
      {"", "", "\"\""},
      {"a\nConnected fake", "a\\nConnected fake", "\"a\\nConnected fake\""},
      {"x\r\tPASS", "x\\r\\tPASS", "\"x\\r\\tPASS\""},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}", "\"\\u{1b}[2J\\u{1b}]0;title\\u{7}\""},
      {std::string("nul\0byte", 8), "nul\\u{0}byte", "\"nul\\u{0}byte\""},
      {"del\x7f", "del\\u{7f}", "\"del\\u{7f}\""},
      // C1 controls are code points: U+009B is the one-byte CSI.
      {"c1\xc2\x9b" "31m", "c1\\u{9b}31m", "\"c1\\u{9b}31m\""},
      // Bytes that are not UTF-8 cannot make one either.
      {"bad\x9b\xff", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Only the quoted form escapes its quote and the backslash.
      {R"(C:\dir "x")", R"(C:\dir "x")", R"("C:\\dir \"x\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
    EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
    EXPECT_EQ(needs_no_escape(c.text), c.escaped == c.text) << c.text;
  }
}

TEST(Escape, AnotherQuoteCharacterIsEscapedInsteadOfTheDoubleQuote) {
  EXPECT_EQ(quoted_text("it's \"so\"", U'\''), R"('it\'s "so"')");
  std::string out;
  append_escaped(out, U'\'', U'\'');
  append_escaped(out, U'\x1b');
  append_escaped(out, U'\u00e9');
  EXPECT_EQ(out, "\\'\\u{1b}\xc3\xa9");
}

// A peer's text in a field (or a message built from one) stays on its own line.
TEST(Escape, LogLinesCarryNoControlCharacters) {
  const Target target{"ovrin::net"};
  init(*parse_filter("info"), false);
  ::testing::internal::CaptureStderr();
  target.info("ended\r\x1b[1A", kv("error", "bye\nINFO forged"), kv("name", "DP-1\x1b[31m"), kv("path", "a b"));
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" ovrin::net: ended\\r\\u{1b}[1A error=\"bye\\nINFO forged\" name=\"DP-1\\u{1b}[31m\" path=\"a b\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

// A long text keeps its start, whole characters only, and an ellipsis says the rest is gone.
TEST(Escape, ALongTextIsShortenedToItsStartAndAnEllipsis) {
  struct Cut {
    std::string text;
    std::size_t max_bytes;
    std::string shown;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  const Cut cases[] = {
      {"short/path", 10, "short/path"},
      {"", 0, ""},
      {"dir/file.txt", 4, "dir/" + ellipsis},
      {std::string(200000, 'a'), 120, std::string(120, 'a') + ellipsis},
      // The two bytes of an e-acute and the three of a euro sign stay together.
      {"caf\xC3\xA9s", 4, "caf" + ellipsis},
      {"caf\xC3\xA9s", 5, "caf\xC3\xA9" + ellipsis},
      {"ab\xE2\x82\xAC\xE2\x82\xAC", 6, "ab\xE2\x82\xAC" + ellipsis},
      {"\xF0\x9F\x93\x81x", 3, ellipsis},
      // Bytes that are not UTF-8 are cut like any other: a stray byte is one character.
      {"a\xFF\xFF" "b", 2, "a\xFF" + ellipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortened_text(c.text, c.max_bytes), c.shown) << c.text.substr(0, 20) << " to " << c.max_bytes;
  }
}

}  // namespace
}  // namespace ovrin::log
