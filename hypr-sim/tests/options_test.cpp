/*
 * Unit tests of the sim's command-line parsers, each called directly: output specs, left-to-right
 * placement of outputs, global names with versions, seat capabilities, device numbers and option
 * settings.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "hypr-sim/options.hpp"

namespace hypr::sim {
namespace {

TEST(OutputConfig, ParsesEverySetting) {
  auto config = parse_output_config("DP-1,1920x1080@59.94,scale=1.25,transform=1,pos=-1920x0,description=Left,focused");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->name, "DP-1");
  EXPECT_EQ(config->width, 1920);
  EXPECT_EQ(config->height, 1080);
  // Refresh is kept in millihertz, so 59.94 Hz becomes 59940.
  EXPECT_EQ(config->refresh_mhz, 59940);
  EXPECT_DOUBLE_EQ(config->scale, 1.25);
  EXPECT_EQ(config->transform, 1u);
  EXPECT_EQ(config->x, -1920);
  EXPECT_EQ(config->y, 0);
  EXPECT_EQ(config->description, "Left");
  EXPECT_TRUE(config->focused);
  EXPECT_FALSE(config->disabled);

  auto plain = parse_output_config("HDMI-A-1,800x600");
  ASSERT_TRUE(plain);
  // Without a rate the default is 60 Hz, and the description defaults to the prefix followed by
  // the name.
  EXPECT_EQ(plain->refresh_mhz, 60000);
  EXPECT_EQ(plain->description, "hypr-sim HDMI-A-1");
}

TEST(OutputConfig, RefusesBadText) {
  // Each text fails for one reason: no name or size, a zero dimension, zero refresh or scale, a
  // transform past 7, a pos without a y, an unknown key, or a value on a flag.
  for (const auto* text : {"", "DP-1", ",800x600", "DP-1,800", "DP-1,0x600", "DP-1,800x600@0", "DP-1,800x600,scale=0",
                           "DP-1,800x600,transform=8", "DP-1,800x600,pos=1", "DP-1,800x600,colour=red",
                           "DP-1,800x600,focused=1"}) {
    EXPECT_FALSE(parse_output_config(text)) << text;
  }
}

TEST(OutputConfig, PlacesOutputsLeftToRightInLogicalPixels) {
  std::vector<OutputConfig> outputs{*parse_output_config("A,2560x1440,scale=2"),
                                  *parse_output_config("B,1080x1920,transform=1"),  // rotated: 1920 wide
                                  *parse_output_config("C,800x600,disabled"), *parse_output_config("D,800x600")};
  // A at scale 2 is 1280 logical pixels wide, so B starts at 1280. B rotated is 1920 wide, and
  // disabled C takes no room, so D starts at 3200. With none marked, the first output gets focus.
  place_outputs(outputs);
  EXPECT_EQ(outputs[0].x, 0);
  EXPECT_EQ(outputs[1].x, 1280);
  EXPECT_EQ(outputs[3].x, 1280 + 1920);
  EXPECT_TRUE(outputs[0].focused);
  EXPECT_FALSE(outputs[3].focused);
}

TEST(GlobalChoice, VersionsAreCheckedAgainstWhatIsImplemented) {
  auto seat = parse_global_choice("wl_seat");
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->version, 7u);
  auto old_seat = parse_global_choice("wl_seat@5");
  ASSERT_TRUE(old_seat);
  EXPECT_EQ(old_seat->version, 5u);
  EXPECT_FALSE(parse_global_choice("wl_compositor"));
  // Version 0 is refused just like an unknown global.
  EXPECT_FALSE(parse_global_choice("wl_seat@0"));
  EXPECT_FALSE(check_globals({{"wl_output", 5}}));
  EXPECT_TRUE(check_globals({{"wl_output", 4}, {"zwp_linux_dmabuf_v1", 3}}));
}

TEST(SimOptions, SmallParsers) {
  EXPECT_EQ(parse_seat_capabilities("keyboard,pointer"), 3u);
  EXPECT_EQ(parse_seat_capabilities("none"), 0u);
  EXPECT_FALSE(parse_seat_capabilities("mouse"));

  auto device = parse_device_number("226:128");
  ASSERT_TRUE(device);
  EXPECT_EQ(major(*device), 226u);
  EXPECT_EQ(minor(*device), 128u);
  EXPECT_FALSE(parse_device_number("226"));

  auto option = parse_option_setting("ecosystem:enforce_permissions=int:1");
  ASSERT_TRUE(option);
  EXPECT_EQ(option->first, "ecosystem:enforce_permissions");
  EXPECT_EQ(option->second.int_value, 1);
  // Only the first colon after the type splits it from the value, so the value keeps its own
  // colon.
  auto text = parse_option_setting("general:layout=str:dwindle:x");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->second.str_value, "dwindle:x");
  // A setting needs a type prefix, and bool does not accept yes.
  EXPECT_FALSE(parse_option_setting("general:gaps=5"));
  EXPECT_FALSE(parse_option_setting("a=bool:yes"));
}

}  // namespace
}  // namespace hypr::sim
