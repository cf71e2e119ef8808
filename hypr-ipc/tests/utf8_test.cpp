// The UTF-8 helpers behind directory names, lock files and replies.

#include <string>

#include <gtest/gtest.h>

#include "utf8.hpp"

namespace hypr::ipc::detail {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kReplacement + "b"},
      {"\xC0\xAF", false, kReplacement + kReplacement},           // overlong
      {"\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xE2\x82", false, kReplacement},                            // truncated: one U+FFFD
      {"\xE2\x82x", false, kReplacement + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode(" \t\r\nwayland-1\v\f "), "wayland-1");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0"), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");  // é is not white space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not either
}

}  // namespace
}  // namespace hypr::ipc::detail
