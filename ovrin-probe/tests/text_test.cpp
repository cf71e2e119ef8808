/*
 * Checks how the probe turns strings, characters, lists and floats into quoted display text, and
 * how a ProbeError with context layers is rendered. Expected strings are written in Rust
 * debug-print style.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "quoted.hpp"

namespace ovrin::probe {
namespace {

TEST(QuotedText, EscapesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases{
      {"hello", "\"hello\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {std::string("nul\0!", 5), R"("nul\u{0}!")"},
      {"it's", "\"it's\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},        // é passes through
      {"\xc2\x85", R"("\u{85}")"},                            // C1 control
      {"bad\xff", "\"bad\xef\xbf\xbd\""},                     // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.want) << c.in;
}

TEST(QuotedText, CharactersListsAndFloats) {
  EXPECT_EQ(quoted_char(U'w'), "'w'");
  // Inside single quotes only the single quote is escaped, while quoted_text escapes the double
  // quote and keeps "it's".
  EXPECT_EQ(quoted_char(U'\''), R"('\'')");
  EXPECT_EQ(quoted_char(U'"'), "'\"'");
  EXPECT_EQ(quoted_char(U'\n'), R"('\n')");
  const std::vector<std::string> two{"text/plain", "a\"b"};
  EXPECT_EQ(quoted_list(two), R"(["text/plain", "a\"b"])");
  EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
  // Each float prints with the fewest digits that read back as the same value, so 1.0F gives "1"
  // with no point.
  EXPECT_EQ(shortest_float(1.25F), "1.25");
  EXPECT_EQ(shortest_float(1.0F), "1");
  EXPECT_EQ(shortest_float(0.1F), "0.1");
  EXPECT_EQ(shortest_float(1.3333334F), "1.3333334");
}

TEST(ProbeErrorReport, OneCauseIndentedSeveralNumbered) {
  EXPECT_EQ(ProbeError("no outputs").report(), "Error: no outputs\n");
  EXPECT_EQ(ProbeError("broken pipe").context("decode frame 3").report(),
            "Error: decode frame 3\n\nCaused by:\n    broken pipe\n");
  auto deep = ProbeError("c").context("b").context("a");
  // One cause is indented without a number; several are numbered from 0, outermost context first.
  // full_text joins every layer with ": ", while message gives only the outermost.
  EXPECT_EQ(deep.report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  EXPECT_EQ(deep.full_text(), "a: b: c");
  EXPECT_EQ(deep.message(), "a");
}

}  // namespace
}  // namespace ovrin::probe
