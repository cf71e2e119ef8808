// The parts of hypr-wl that need no compositor.

#include <gtest/gtest.h>

#include <wayland-client-protocol.h>

#include <thread>

#include "hypr-wl/wl.hpp"

namespace hypr::wl {
namespace {

// The table covers odd transforms swapping sides, scale 0 treated as 1, truncating division and
// the floor of 1.
TEST(LogicalSize, ScaleAndTransform) {
  struct Case {
    std::int32_t width, height, scale;
    std::uint32_t transform;
    std::int32_t want_w, want_h;
  };
  const Case cases[] = {
      {3840, 2160, 2, 1, 1080, 1920},  // 90 degrees
      {3840, 2160, 2, 3, 1080, 1920},  // 270
      {3840, 2160, 2, 5, 1080, 1920},  // flipped 90
      {3840, 2160, 2, 2, 1920, 1080},  // 180 keeps the orientation
      {3840, 2160, 0, 0, 3840, 2160},  // no scale event yet
      {1920, 1080, 3, 0, 640, 360},
      {1366, 768, 2, 0, 683, 384},
      {1921, 1081, 2, 0, 960, 540},    // truncates
      {1, 1, 2, 0, 1, 1},              // never below 1
      {0, 0, 1, 0, 1, 1},
  };
  for (const auto& c : cases) {
    WlOutputInfo info;
    info.width = c.width;
    info.height = c.height;
    info.scale = c.scale;
    info.transform = c.transform;
    EXPECT_EQ(info.logical_size(), std::make_pair(c.want_w, c.want_h))
        << c.width << "x" << c.height << " scale " << c.scale << " transform " << c.transform;
  }
}

// Stand-ins for protocol objects: only their addresses matter here.
std::shared_ptr<wl_output> fake_output(int& storage) {
  // No-op deleter: the pointer is an int's address cast to wl_output* and is never a real object,
  // so it must not be released.
  return std::shared_ptr<wl_output>(reinterpret_cast<wl_output*>(&storage), [](wl_output*) {});
}

// Every event kind goes to the second entry; only done returns true, and the first entry stays
// untouched.
TEST(OutputEvents, UpdateTheMatchingEntry) {
  int a = 0, b = 0, stranger = 0;
  std::vector<BoundOutput> outputs{{fake_output(a), {}}, {fake_output(b), {}}};
  const auto* out_a = outputs[0].output.get();
  const auto* out_b = outputs[1].output.get();

  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputGeometry{-1920, 10, 9}));
  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputMode{WL_OUTPUT_MODE_CURRENT, 2560, 1440, 143912}));
  // A mode that is preferred but not current is ignored, so 800x600 does not replace 2560x1440.
  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputMode{WL_OUTPUT_MODE_PREFERRED, 800, 600, 60000}));
  // 0x4 is outside the current and preferred bits, so this mode is dropped even though it is
  // flagged current.
  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputMode{WL_OUTPUT_MODE_CURRENT | 0x4, 640, 480, 60000}));
  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputScale{2}));
  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputName{"DP-2"}));
  EXPECT_FALSE(handle_output_event(outputs, out_b, OutputDescription{"Right"}));
  // A done event for an address not in the list returns false and changes nothing.
  EXPECT_FALSE(handle_output_event(outputs, reinterpret_cast<wl_output*>(&stranger), OutputDone{}));
  EXPECT_TRUE(handle_output_event(outputs, out_b, OutputDone{}));

  const auto& info = outputs[1].info;
  EXPECT_EQ(info.x, -1920);
  EXPECT_EQ(info.y, 10);
  EXPECT_EQ(info.transform, 9u);  // kept raw even when unknown
  EXPECT_EQ(info.width, 2560);    // only the current mode counts
  EXPECT_EQ(info.height, 1440);
  EXPECT_EQ(info.refresh_mhz, 143912);
  EXPECT_EQ(info.scale, 2);
  EXPECT_EQ(info.name, "DP-2");
  EXPECT_EQ(info.description, "Right");
  EXPECT_TRUE(info.done);
  EXPECT_FALSE(outputs[0].info.done);
  EXPECT_EQ(outputs[0].output.get(), out_a);
}

// Matching is case-sensitive and returns the first of the duplicates, here index 1. A prefix such
// as DP matches nothing.
TEST(OutputEvents, FindOutputTakesTheFirstExactName) {
  int a = 0, b = 0, c = 0;
  std::vector<BoundOutput> outputs{{fake_output(a), {}}, {fake_output(b), {}}, {fake_output(c), {}}};
  outputs[0].info.name = "dp-1";
  outputs[1].info.name = "DP-1";
  outputs[2].info.name = "DP-1";
  auto found = find_output(outputs, "DP-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->output.get(), outputs[1].output.get());
  auto missing = find_output(outputs, "DP");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no output named DP");
  EXPECT_EQ(output_infos(outputs).size(), 3u);
}

// Each capabilities event replaces both flags. Touch is not stored, and a mask with an unknown bit
// such as 0x8 leaves the flags as they were.
TEST(SeatEvents, CapabilitiesAndName) {
  BoundSeat seat;
  handle_seat_event(seat, SeatCapabilities{WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD});
  EXPECT_TRUE(seat.has_pointer);
  EXPECT_TRUE(seat.has_keyboard);
  handle_seat_event(seat, SeatCapabilities{WL_SEAT_CAPABILITY_KEYBOARD | WL_SEAT_CAPABILITY_TOUCH});
  EXPECT_FALSE(seat.has_pointer);
  EXPECT_TRUE(seat.has_keyboard);
  handle_seat_event(seat, SeatCapabilities{0x8 | WL_SEAT_CAPABILITY_POINTER});  // unknown bit: ignored
  EXPECT_FALSE(seat.has_pointer);
  EXPECT_TRUE(seat.has_keyboard);
  handle_seat_event(seat, SeatName{"seat1"});
  EXPECT_EQ(seat.name, "seat1");

  // A BoundSeat that bind_seat never filled makes require_seat fail.
  auto missing = require_seat(seat);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "compositor does not offer wl_seat");
}

// sorted_globals orders by interface name and keeps insertion order among equal names, as the two
// wl_output entries show. remove takes the second field, the global's numeric name.
TEST(Globals, SortedStablyByInterface) {
  GlobalList list;
  list.add({"wl_seat", 1, 7});
  list.add({"wl_output", 2, 4});
  list.add({"wl_compositor", 3, 5});
  list.add({"wl_output", 4, 3});
  EXPECT_EQ(sorted_globals(list), (std::vector<Global>{{"wl_compositor", 3, 5},
                                                       {"wl_output", 2, 4},
                                                       {"wl_output", 4, 3},
                                                       {"wl_seat", 1, 7}}));
  EXPECT_TRUE(has_global(list, "wl_output"));
  // has_global needs an exact interface match; a prefix does not count.
  EXPECT_FALSE(has_global(list, "wl_outpu"));
  list.remove(2);
  list.remove(4);
  EXPECT_FALSE(has_global(list, "wl_output"));
}

// Checks the exact text of each error kind and of both bind failures converted into Wayland
// errors.
TEST(WlError, Texts) {
  EXPECT_EQ(Error::no_runtime_dir().text(), "XDG_RUNTIME_DIR is not set and /run/user/<uid> does not exist");
  EXPECT_EQ(Error::no_display("no Hyprland instance found under /run/user/1000/hypr").text(),
            "no Wayland display: set WAYLAND_DISPLAY or run inside Hyprland (no Hyprland instance found under "
            "/run/user/1000/hypr)");
  EXPECT_EQ(Error::connect("/run/user/1000/wayland-1", std::make_error_code(std::errc::connection_refused)).text(),
            "connect to /run/user/1000/wayland-1: Connection refused");
  EXPECT_EQ(Error::wayland("broken pipe").text(), "wayland: broken pipe");
  EXPECT_EQ(Error::missing_global("ext_image_copy_capture_manager_v1").text(),
            "compositor does not offer ext_image_copy_capture_manager_v1");
  EXPECT_EQ(Error::no_output("HDMI-A-1").text(), "no output named HDMI-A-1");
  EXPECT_EQ(convert_bind_error(BindFailure::NotFound).text(),
            "wayland: the requested global was not found in the registry");
  EXPECT_EQ(convert_bind_error(BindFailure::Version).text(),
            "wayland: the requested version of the global is not supported");
}

// The epoch is fixed by the first call in the process, so a call from another thread 20 ms later
// reads at least 20 ms more.
TEST(InputTimestamp, CountsFromTheFirstCall) {
  const auto first = input_timestamp_ms();
  EXPECT_LT(first, 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint32_t other = 0;
  std::thread([&] { other = input_timestamp_ms(); }).join();
  EXPECT_GE(other, first + 20);
  EXPECT_LT(other, first + 5000);
}

}  // namespace
}  // namespace hypr::wl
