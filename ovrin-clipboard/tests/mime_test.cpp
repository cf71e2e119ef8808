// Choosing and filtering MIME types.

#include <gtest/gtest.h>

#include "ovrin-clipboard/mime.hpp"

namespace ovrin::clipboard {
namespace {

using Types = std::vector<std::string>;

// The full text list in the order that filtering and offers output it whenever any text type is
// present.
const Types ALL_TEXT = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// Given STRING with UTF8_STRING and text/plain offered, the result is text/plain, so text/plain
// ranks above UTF8_STRING. An exact match wins, as TEXT shows. A non-text request with no exact
// match gets nothing.
TEST(ClipboardMime, MatchOfferedTypePrefersAnExactMatchThenTextByPreference) {
  struct Case {
    const char* requested;
    Types offered;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"STRING", {"UTF8_STRING", "text/plain"}, "text/plain"},
      {"TEXT", {"TEXT", "text/plain"}, "TEXT"},
      {"image/png", {"text/plain"}, std::nullopt},
      {"text/plain", {}, std::nullopt},
      {"image/png", {"text/plain", "image/png"}, "image/png"},
      {"text/plain", {"image/png"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_offered_type(c.requested, c.offered), c.expected) << c.requested;
}

// Any text type expands to all of ALL_TEXT ahead of other types. Surrounding whitespace, including
// a no-break space, is trimmed. TARGETS, TIMESTAMP, the file-list types, empty or blank types and
// types with inner spaces are dropped. Repeats go, and first-seen order is kept.
TEST(ClipboardMime, FilterKeepsOfferableTypesWithTextFirst) {
  struct Case {
    Types in;
    Types out;
  };
  Types mixed_out = ALL_TEXT;
  mixed_out.push_back("image/png");
  const Case cases[] = {
      {{"TARGETS", "image/png", " \u00a0UTF8_STRING\t", "image/png", "text/uri-list"}, mixed_out},
      {{"text/plain"}, ALL_TEXT},
      {{"image/ png", "", "TIMESTAMP", "x-special/gnome-copied-files", "\u3000"}, {}},
      {{"image/gif", "image/png", "image/gif"}, {"image/gif", "image/png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_offer_mime_types(c.in), c.out);
}

// With files, both file-list types follow the text types, and repeated input types stay. Without
// files, the file-list type is dropped.
TEST(ClipboardMime, OfferFormatsAnnounceBothFileListTypesForFiles) {
  EXPECT_EQ(offer_formats({"text/uri-list", "text/plain", "text/plain"}, true),
            (Types{"text/plain", "text/plain", "text/uri-list", "x-special/gnome-copied-files"}));
  EXPECT_EQ(offer_formats({"text/uri-list", "text/plain"}, false), (Types{"text/plain"}));
  EXPECT_TRUE(has_file_list_type({"a/b", "x-special/gnome-copied-files"}));
  EXPECT_FALSE(has_file_list_type({"text/plain"}));
  EXPECT_FALSE(is_text_type("Text/Plain")) << "comparisons are case-sensitive";
}

}  // namespace
}  // namespace ovrin::clipboard
