// The monitor and option readers: defaults, wrong types, duplicates, trailing input.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hypr-ipc/queries.hpp"

namespace hypr::ipc {
namespace {

// Keys the expected record leaves at their defaults, such as make, activeWorkspace and
// availableModes, must not change the parsed result. The whitespace appended after the closing
// bracket is accepted, unlike the trailing garbage case below.
TEST(MonitorJson, ReadsEveryFieldAndIgnoresUnknownKeys) {
  // Shaped like the compositor's real reply, with nested objects and extra keys.
  const auto monitors = parse_monitors(R"([
    {"id": 1, "name": "DP-1", "description": "Dell U2720Q", "make": "Dell",
     "width": 3840, "height": 2160, "refreshRate": 59.99700, "x": -1920, "y": 0,
     "activeWorkspace": {"id": 1, "name": "1"}, "reserved": [0, 0, 0, 0],
     "scale": 1.5, "transform": 1, "focused": true, "dpmsStatus": false,
     "vrr": false, "disabled": false, "availableModes": ["3840x2160@60.00Hz"]},
    {"id": 0, "name": "HDMI-A-1", "width": 1920, "height": 1080}
  ])" "\n\t ");
  // ASSERT rather than EXPECT, since the lines below dereference the result; on failure the
  // parser's error text is printed.
  ASSERT_TRUE(monitors) << monitors.error().text();
  ASSERT_EQ(monitors->size(), 2U);

  // Built from Monitor's defaults, so each field set here must come from its camelCase key and
  // every other field must keep its default. 59.99700 and 59.997 are the same decimal, so exact
  // equality holds.
  Monitor first;
  first.id = 1;
  first.name = "DP-1";
  first.description = "Dell U2720Q";
  first.width = 3840;
  first.height = 2160;
  first.refresh_rate = 59.997;
  first.x = -1920;
  first.scale = 1.5F;
  first.transform = 1;
  first.focused = true;
  first.dpms_status = false;
  EXPECT_EQ((*monitors)[0], first);

  // Absent keys take their defaults: powered on, scale 1, not focused or disabled.
  Monitor second;
  second.id = 0;
  second.name = "HDMI-A-1";
  second.width = 1920;
  second.height = 1080;
  EXPECT_EQ((*monitors)[1], second);
  // These check the local object and pin Monitor's default initializers. With the equality above,
  // they show that the parsed record got dpms_status true, scale 1 and refresh rate 0 from absent
  // keys.
  EXPECT_TRUE(second.dpms_status);
  EXPECT_FLOAT_EQ(second.scale, 1.0F);
  EXPECT_EQ(second.refresh_rate, 0.0);
}

TEST(MonitorJson, EmptyArrayIsNoMonitors) {
  const auto monitors = parse_monitors("[]");
  ASSERT_TRUE(monitors);
  EXPECT_TRUE(monitors->empty());
}

// One bad record, even the second, fails the whole list instead of being skipped. Every failure,
// including replies that are not JSON at all, must be ErrorKind::Json with text starting "json: ".
TEST(MonitorJson, BadRecordsFailTheWholeList) {
  const std::string good = R"({"id":1,"name":"DP-1","width":1920,"height":1080})";
  struct Case {
    const char* why;
    std::string text;
  };
  // The rows mark the limits: width is unsigned 32-bit, so -1 and 2^32 fail; x is signed 32-bit,
  // so 2^31 fails; id is signed 64-bit, so 2^63 fails. Integer fields refuse fractional literals,
  // even 1.0, and null is refused even for scale.
  const Case cases[] = {
      {"missing id", R"([{"name":"DP-1","width":1920,"height":1080}])"},
      {"missing name", R"([{"id":1,"width":1920,"height":1080}])"},
      {"missing width", R"([{"id":1,"name":"DP-1","height":1080}])"},
      {"missing height in second record", "[" + good + R"(,{"id":2,"name":"X","width":1})" + "]"},
      {"null name", R"([{"id":1,"name":null,"width":1920,"height":1080}])"},
      {"null optional field", R"([{"id":1,"name":"A","width":1,"height":1,"scale":null}])"},
      {"string width", R"([{"id":1,"name":"A","width":"1920","height":1080}])"},
      {"negative width", R"([{"id":1,"name":"A","width":-1,"height":1080}])"},
      {"width above u32", R"([{"id":1,"name":"A","width":4294967296,"height":1}])"},
      {"fractional x", R"([{"id":1,"name":"A","width":1,"height":1,"x":1.5}])"},
      {"integral float for an integer", R"([{"id":1.0,"name":"A","width":1,"height":1}])"},
      {"x above i32", R"([{"id":1,"name":"A","width":1,"height":1,"x":2147483648}])"},
      {"id above i64", R"([{"id":9223372036854775808,"name":"A","width":1,"height":1}])"},
      {"integer for a boolean", R"([{"id":1,"name":"A","width":1,"height":1,"dpmsStatus":1}])"},
      {"string for a number", R"([{"id":1,"name":"A","width":1,"height":1,"scale":"1"}])"},
      {"duplicate listed key", R"([{"id":1,"name":"A","name":"B","width":1,"height":1}])"},
      {"element not an object", "[" + good + ",3]"},
      {"not an array", good},
      {"trailing garbage", "[" + good + "] x"},
      {"two values", "[][]"},
      {"empty reply", ""},
      {"plain text", "unknown request"},
  };
  for (const auto& c : cases) {
    const auto monitors = parse_monitors(c.text);
    ASSERT_FALSE(monitors) << c.why;
    EXPECT_EQ(monitors.error().kind, ErrorKind::Json) << c.why;
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(monitors.error().text().rfind("json: ", 0), 0U) << c.why;
  }
}

TEST(MonitorJson, AcceptsWhatTheRulesAllow) {
  // Duplicates of keys we do not read are ignored, as are duplicates in nested objects;
  // integers are fine for double and float fields; extremes of each range are accepted.
  const auto monitors = parse_monitors(R"([{
    "id": -9223372036854775808, "name": "A", "width": 4294967295, "height": 0,
    "x": -2147483648, "y": 2147483647, "refreshRate": 60, "scale": 2,
    "vrr": true, "vrr": false, "activeWorkspace": {"name": "1", "name": "2"}}])");
  ASSERT_TRUE(monitors) << monitors.error().text();
  const Monitor& m = (*monitors)[0];
  // Bounds are inclusive: INT64_MIN, 2^32-1, height 0 and both int32 ends parse to exactly
  // themselves, and the integers 60 and 2 fill the double and float fields.
  EXPECT_EQ(m.id, INT64_MIN);
  EXPECT_EQ(m.width, 4294967295U);
  EXPECT_EQ(m.x, INT32_MIN);
  EXPECT_EQ(m.y, INT32_MAX);
  EXPECT_EQ(m.refresh_rate, 60.0);
  EXPECT_FLOAT_EQ(m.scale, 2.0F);
}

// OptionValue's members run option, set, int, float, str, bool. An absent set reads as false, and
// null on a value field reads as nullopt like an absent key. The integer 3 fills float as 3.0, and
// unknown keys and trailing spaces are accepted.
TEST(OptionJson, ReadsFieldsWithNullAsNone) {
  struct Case {
    const char* text;
    OptionValue want;
  };
  const Case cases[] = {
      {R"({"option":"general:border_size","int":2,"set":true})",
       {"general:border_size", true, 2, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"option":"misc:vfr","bool":false,"int":null,"float":null,"str":null})",
       {"misc:vfr", false, std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"option":"decoration:rounding_power","float":2.5,"set":false})",
       {"decoration:rounding_power", false, std::nullopt, 2.5, std::nullopt, std::nullopt}},
      {R"({"option":"input:kb_layout","str":"us,de","extra":{"x":1}} )",
       {"input:kb_layout", false, std::nullopt, std::nullopt, "us,de", std::nullopt}},
      {R"({"option":"x","float":3})", {"x", false, std::nullopt, 3.0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto value = parse_option_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value, c.want) << c.text;
  }
}

// Unlike the value fields, option and set refuse null, and option is required. The top level must
// be one object with nothing after it, and a duplicate or wrongly typed value fails as
// ErrorKind::Json.
TEST(OptionJson, RejectsWhatTheRulesForbid) {
  for (const char* text : {
           R"({"set":true,"int":1})",                       // no option
           R"({"option":null})",                            // null option
           R"({"option":"a","set":null})",                  // null set
           R"({"option":"a","int":1.5})",                   // fractional int
           R"({"option":"a","int":"1"})",                   // string int
           R"({"option":"a","bool":1})",                    // int for bool
           R"({"option":"a","str":5})",                     // number for str
           R"({"option":"a","int":1,"int":2})",             // duplicate
           R"([{"option":"a"}])",                           // array
           "no such option",                                // plain-text answer
           R"({"option":"a"}})",                            // trailing input
       }) {
    const auto value = parse_option_value(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().kind, ErrorKind::Json) << text;
  }
}

// The bool field wins when present; otherwise a non-zero int, negative included, is true and 0 is
// false. A float alone, even 1.0, gives nullopt, and the str field never supplies a value.
TEST(OptionAsBool, BoolThenIntElseNone) {
  const auto with = [](std::optional<std::int64_t> i, std::optional<double> f,
                       std::optional<bool> b) {
    return OptionValue{"opt", true, i, f, std::string("str"), b};
  };
  EXPECT_EQ(option_as_bool(with(1, std::nullopt, std::nullopt)), std::optional<bool>(true));
  EXPECT_EQ(option_as_bool(with(0, std::nullopt, std::nullopt)), std::optional<bool>(false));
  EXPECT_EQ(option_as_bool(with(-3, std::nullopt, std::nullopt)), std::optional<bool>(true));
  EXPECT_EQ(option_as_bool(with(1, std::nullopt, false)), std::optional<bool>(false));
  EXPECT_EQ(option_as_bool(with(std::nullopt, 1.0, std::nullopt)), std::nullopt);
  EXPECT_EQ(option_as_bool(with(std::nullopt, std::nullopt, std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace hypr::ipc
