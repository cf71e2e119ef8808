/*
 * Checks the helpers that turn what a compositor offers into capture choices. They parse modifier
 * bytes into values, pick a wl_shm or dmabuf format by a fixed preference rather than by offer
 * order, and decide between the two under a RingPolicy. Other tests cover committing pending
 * constraints, formatting them for messages and sizing wl_shm buffers. Each test builds its
 * ConstraintSet by hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "constraints.hpp"
#include "hypr-capture/buffer.hpp"
#include "hypr-capture/shm.hpp"

namespace hypr::capture {
namespace {

// A nonzero modifier used as the non-linear alternative to the linear modifier 0 in every test
// below.
constexpr std::uint64_t kTiled = 0x0100000000000002ULL;

TEST(Constraints, ModifierArrayIsLittleEndianAndCutToWholeValues) {
  // Nineteen bytes give two whole eight-byte values, and the three trailing 9s are dropped; read
  // little-endian, 2 in the lowest byte and 1 in the highest make kTiled.
  const std::vector<std::uint8_t> bytes = {2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9};
  EXPECT_EQ(parse_modifiers(bytes), (std::vector<std::uint64_t>{kTiled, 0}));
}

TEST(Constraints, ShmFormatFollowsPreferenceNotOfferOrder) {
  ConstraintSet set;
  set.shm = {kFourccAbgr8888, kWlShmArgb8888, kFourccXbgr8888};
  // The offer mixes fourcc and wl_shm codes; ARGB8888 wins over the ABGR8888 listed first, and the
  // choice pairs the fourcc with the wl_shm code that was offered.
  EXPECT_EQ(first_shm_format(set), (ShmChoice{kFourccArgb8888, kWlShmArgb8888}));
  set.shm = {kFourccAbgr8888, kWlShmXrgb8888};
  EXPECT_EQ(first_shm_format(set), (ShmChoice{kFourccXrgb8888, kWlShmXrgb8888}));
  set.shm = {kFourccAbgr8888};
  // For ABGR8888 the wl_shm code is the fourcc itself.
  EXPECT_EQ(first_shm_format(set), (ShmChoice{kFourccAbgr8888, kFourccAbgr8888}));
  set.shm = {0x36314752};  // RGB565
  EXPECT_FALSE(first_shm_format(set));
}

TEST(Constraints, DmabufChoicePrefersLinearWhenOffered) {
  ConstraintSet set;
  set.dmabuf = {{kFourccAbgr8888, {kTiled}}, {kFourccXrgb8888, {kTiled, 0}}};
  // With the flag set, only a format offering modifier 0 qualifies and only 0 is kept; cleared,
  // XRGB8888 is still chosen over the earlier ABGR8888 and keeps every modifier offered.
  EXPECT_EQ(choose_dmabuf_format(set, true), (DmabufChoice{kFourccXrgb8888, {0}}));
  EXPECT_EQ(choose_dmabuf_format(set, false), (DmabufChoice{kFourccXrgb8888, {kTiled, 0}}));
  set.dmabuf = {{kFourccArgb8888, {}}};
  // An empty modifier list is taken as linear only.
  EXPECT_EQ(choose_dmabuf_format(set, false), (DmabufChoice{kFourccArgb8888, {0}}));
  set.dmabuf = {{0x3231564e, {0}}};  // NV12 only
  EXPECT_FALSE(choose_dmabuf_format(set, true));
}

TEST(Constraints, ShmOrDmabufDecision) {
  ConstraintSet tiled;
  tiled.shm = {kWlShmXrgb8888};
  tiled.dmabuf = {{kFourccXrgb8888, {kTiled}}};
  ConstraintSet linear = tiled;
  linear.dmabuf = {{kFourccXrgb8888, {kTiled, 0}}};
  ConstraintSet odd = tiled;
  odd.dmabuf = {{0x3231564e, {0}}};
  const ShmChoice xrgb{kFourccXrgb8888, kWlShmXrgb8888};

  struct Case {
    const ConstraintSet* set;
    RingPolicy policy;
    std::optional<ShmChoice> want;
  };
  // A want of std::nullopt means choose_shm_format declines wl_shm and the dmabuf is used; xrgb
  // means wl_shm with XRGB8888.
  const Case cases[] = {
      // Tiled only, both preferences: wl_shm rather than a tiled dmabuf.
      {&tiled, {CaptureMode::Auto, true, true, true, true}, xrgb},
      // Without linear_or_shm the tiled dmabuf is taken.
      {&tiled, {CaptureMode::Auto, true, true, true, false}, std::nullopt},
      {&linear, {CaptureMode::Auto, true, true, true, true}, std::nullopt},
      {&odd, {CaptureMode::Auto, true, true, true, true}, xrgb},
      {&odd, {CaptureMode::Auto, true, true, true, false}, std::nullopt},
      {&tiled, {CaptureMode::Dmabuf, true, true, true, true}, std::nullopt},
      {&tiled, {CaptureMode::Dmabuf, true, false, true, true}, std::nullopt},
      {&tiled, {CaptureMode::Auto, true, false, true, true}, xrgb},
      {&tiled, {CaptureMode::Shm, true, false, true, true}, xrgb},
      {&tiled, {CaptureMode::Auto, false, true, true, true}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(choose_shm_format(*cases[i].set, cases[i].policy), cases[i].want) << "case " << i;
  }
}

TEST(Constraints, DoneMakesPendingCurrentAndStartsOver) {
  SessionConstraints c;
  c.pending.width = 640;
  c.pending.height = 480;
  c.pending.shm = {1};
  // commit copies pending into current, sets done and resets pending to a default ConstraintSet,
  // so the next round of events starts empty.
  c.commit();
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.current.width, 640u);
  EXPECT_EQ(c.pending, ConstraintSet{});
  c.pending.width = 640;
  c.pending.height = 480;
  // A second commit replaces current outright; an entry of 0 is kept like any other.
  c.pending.shm = {0};
  c.commit();
  EXPECT_EQ(c.current.shm, std::vector<std::uint32_t>{0});
}

TEST(Constraints, HexListsForMessages) {
  EXPECT_EQ(hex_list(std::vector<std::uint32_t>{1, 0x34325258}), "[0x1, 0x34325258]");
  // Modifiers nest inside each format's pair and print without zero padding, so 0 is 0x0.
  EXPECT_EQ(hex_list(std::vector<DmabufFormat>{{0x3231564e, {0, kTiled}}}), "[(0x3231564e, [0x0, 0x100000000000002])]");
}

TEST(ShmLayout, RefusesWhatWlShmCannotDescribe) {
  auto ok = shm_layout(1920, 1080);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stride, 7680u);
  EXPECT_EQ(ok->size, 7680 * 1080);
  // wl_shm carries width, height, stride and size as 32-bit signed values: 536870912 times 4 gives
  // a stride of 2^31, 2^31 rows is too tall, and 32768 by 16384 has a 131072-byte stride and a
  // 2^31-byte size.
  for (auto [w, h] : {std::pair{536'870'912u, 1u}, std::pair{1u, 2'147'483'648u}, std::pair{32768u, 16384u}}) {
    auto bad = shm_layout(w, h);
    ASSERT_FALSE(bad) << w << "x" << h;
    EXPECT_EQ(bad.error().text(), fmt::format("capture: {}x{} is too large for wl_shm", w, h));
  }
}

}  // namespace
}  // namespace hypr::capture
