/*
 * Checks that `parse_filter` and `Filter::level_for` pick the longest target prefix at a "::"
 * boundary, trim blanks, accept level names in any case and drop only the invalid directives. It
 * also checks that text with no valid directive gives no filter and that a default Filter reports
 * Error.
 */
#include <gtest/gtest.h>

#include "ovrin-log/log.hpp"

namespace ovrin::log {
namespace {

TEST(ParseFilter, PicksLongestPrefixAtPathBoundary) {
  struct Case {
    const char* filter_text;
    const char* target;
    Level expected;
  };
  // "ovrin_server::writers" falls to Info because its prefix does not end at "::". With only a
  // targeted directive, "hypr_wl" gets the Error default, and a bare target enables Trace.
  const Case cases[] = {
      {"info", "ovrin_server::session", Level::Info},
      {"info,ovrin_server::writer=debug", "ovrin_server::writer", Level::Debug},
      {"info,ovrin_server::writer=debug", "ovrin_server::writer::queue", Level::Debug},
      {"info,ovrin_server::writer=debug", "ovrin_server::writers", Level::Info},
      {"info,ovrin_server::writer=debug", "ovrin_server", Level::Info},
      {"ovrin_server=warn,ovrin_server::rate=trace", "ovrin_server::rate", Level::Trace},
      {"ovrin_server=warn,ovrin_server::rate=trace", "ovrin_server::session", Level::Warn},
      {"ovrin_server=warn", "hypr_wl", Level::Error},
      {"hypr_capture", "hypr_capture::thread", Level::Trace},
      {" debug , hypr_wl = OFF ", "hypr_wl", Level::Off},
      {"WARN", "anything", Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter_text) + " / " + c.target);
    auto filter = parse_filter(c.filter_text);
    // The ASSERT ends the test before an empty optional would be dereferenced.
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->level_for(c.target), c.expected);
  }
}

TEST(ParseFilter, SkipsInvalidDirectivesAndKeepsTheRest) {
  struct Case {
    const char* filter_text;
    const char* target;
    Level expected;
  };
  // An unknown level drops only its own directive. In the last case, "ovrin_server=warn" still
  // covers "ovrin_server::rate".
  const Case cases[] = {
      {"info,ovrin::net=bogus", "ovrin::net", Level::Info},
      {"info,ovrin::net=bogus", "ovrin_server::session", Level::Info},
      {"info,ovrin=loud", "ovrin::recent", Level::Info},
      {"bogus,warn", "hypr_wl", Level::Warn},
      {"ovrin::net=debug,bad target=info,=trace,verbose!", "ovrin::net", Level::Debug},
      {"ovrin::net=debug,bad target=info,=trace,verbose!", "ovrin_server", Level::Error},
      {"ovrin_server=warn,ovrin_server::rate=loud", "ovrin_server::rate", Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter_text) + " / " + c.target);
    auto filter = parse_filter(c.filter_text);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->level_for(c.target), c.expected);
  }
}

TEST(ParseFilter, NoValidDirectiveGivesNoFilter) {
  // Each of these texts has no valid directive: "ovrin=loud" has an unknown level and "=info" has
  // an empty target.
  for (const char* filter_text : {"", ",", "=debug", "bad target=info", "verbose!", "ovrin=loud, =info"}) {
    EXPECT_FALSE(parse_filter(filter_text).has_value()) << '"' << filter_text << '"';
  }
}

TEST(ParseFilter, DefaultFilterWritesOnlyErrors) {
  // With no directive at all, the Error default applies to every target.
  Filter none;
  EXPECT_EQ(none.level_for("ovrin_server::session"), Level::Error);
}

}  // namespace
}  // namespace ovrin::log
