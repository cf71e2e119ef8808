// The UTF-8 rule: well-formed or not, the lossy form, code points and white space.

#include <string>

#include <gtest/gtest.h>

#include "ovrin-utf8/utf8.hpp"

namespace ovrin::utf8 {
namespace {

const std::string R(kReplacement);

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"az", true, "az"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"abcdefgh\xC3\xA9", true, "abcdefgh\xC3\xA9"},  // past a run of ASCII
      {"a\xFF" "b", false, "a" + R + "b"},
      {"abcdefghij\xFF", false, "abcdefghij" + R},
      {"\x80", false, R},                                      // lone continuation
      {std::string("\xC0\x80", 2), false, R + R},              // overlong NUL
      {"\xC0\xAF", false, R + R},                              // overlong
      {"\xE0\x80\x80", false, R + R + R},                      // overlong
      {"\xED\xA0\x80", false, R + R + R},                      // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},              // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false, R + R + R + R + R},
      {"\xE2\x82", false, R},                                  // cut short: one U+FFFD
      {"\xE2\x82x", false, R + "x"},
      {"\xF0\x9F\x98" "\xC3\xA9", false, R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid(c.in), c.lossy) << c.in;
    EXPECT_TRUE(is_valid(to_valid(c.in))) << c.in;
  }
}

TEST(Utf8, DecodesCodePointsWithOneReplacementPerIllFormedSubpart) {
  EXPECT_EQ(decode("a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82x\xFF"),
            (std::u32string{U'a', 0xE9, 0x1F600, kReplacementChar, U'x', kReplacementChar}));
  EXPECT_EQ(decode(""), std::u32string{});
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string both;
    std::string end;
  };
  const Case cases[] = {
      {" \t\r\nwayland-1\v\f ", "wayland-1", " \t\r\nwayland-1"},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8", "x y", "\xC2\xA0\xE3\x80\x80x y"},
      {"\xC2\xA0", "", ""},
      {"message\n", "message", "message"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},                        // é is not white space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not either
      {"a\xC2\x85", "a", "a"},                                      // NEL is
      {"a\xA0", "a\xA0", "a\xA0"},                                  // a bare continuation byte is not
      {"\xFF \xE2\x80", "\xFF \xE2\x80", "\xFF \xE2\x80"},          // nor are ill-formed bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_end_white_space(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace ovrin::utf8
