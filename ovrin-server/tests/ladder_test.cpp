/*
 * Tests the quality ladder. choose_ladder_level maps a link's pixel count, stream shape,
 * frame-rate ceiling, rate and factor to a level from 0 (best) to 6 (bottom). A QualityLadder
 * turns successive measurements into proposed steps: update only proposes a LadderStep, commit
 * applies it, and refuse records it as declined. The fixture drives time by hand through `now`, so
 * the hold, the two-second down wait and flap doubling are checked at exact millisecond edges.
 */
#include "video/ladder.hpp"

#include <gtest/gtest.h>

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPixels1080 = 1920ull * 1080;

// One table row: the arguments of choose_ladder_level and the level it must return, with `what`
// shown in the failure trace.
struct ChooseCase {
  const char* what;
  std::uint64_t pixels;
  bool dual, single_ok;
  std::uint32_t fps_max;
  double rate, factor;
  std::uint32_t level;
};

// Lower rates give higher levels. The factor moves the thresholds: 5 Mbit/s is level 0 at factor 1
// but level 1 at 1.25, and 2.1 Mbit/s is level 2 at factor 1 but level 1 at 0.9. Because zero
// fps_max and zero pixels count as 1, even tiny rates reach level 0. A zero rate gives level 6.
TEST(ChooseLadderLevel, TableOfLinks) {
  const ChooseCase cases[] = {
      {"100 Mbit/s, 1080p single", kPixels1080, false, false, 60, 100e6, 1.0, 0},
      {"3 Mbit/s holds 30 fps", kPixels1080, false, false, 60, 3e6, 1.0, 1},
      {"1.5 Mbit/s dual, Single420 allowed", kPixels1080, true, true, 60, 1.5e6, 1.0, 3},
      {"1.5 Mbit/s dual, Dual420 only", kPixels1080, true, false, 60, 1.5e6, 1.0, 4},
      {"0.5 Mbit/s: a quarter of the pixels", kPixels1080, false, false, 60, 0.5e6, 1.0, 5},
      {"0.1 Mbit/s: the bottom", kPixels1080, false, false, 60, 0.1e6, 1.0, 6},
      {"5 Mbit/s is level 0 at factor 1", kPixels1080, false, false, 60, 5e6, 1.0, 0},
      {"... and level 1 at factor 1.25", kPixels1080, false, false, 60, 5e6, 1.25, 1},
      {"2.1 Mbit/s is level 2 at factor 1", kPixels1080, false, false, 60, 2.1e6, 1.0, 2},
      {"... and level 1 at factor 0.9", kPixels1080, false, false, 60, 2.1e6, 0.9, 1},
      {"fps_max 0 counts as 1", kPixels1080, false, false, 0, 0.1e6, 1.0, 0},
      {"no pixels counts as 1", 0, false, false, 60, 10.0, 1.0, 0},
      {"no rate", kPixels1080, true, true, 60, 0.0, 1.0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_ladder_level(c.pixels, c.dual, c.single_ok, c.fps_max, c.rate, c.factor),
              c.level);
  }
}

// Sweeps 0.1 to 100 Mbit/s in 1 % steps. Level 3 must never appear unless dual and single_ok are
// both true.
TEST(ChooseLadderLevel, LevelThreeOnlyForDualWithSingleAllowed) {
  for (double rate = 1e5; rate < 1e8; rate *= 1.01) {
    EXPECT_NE(choose_ladder_level(kPixels1080, false, true, 60, rate, 1.0), 3u) << rate;
    EXPECT_NE(choose_ladder_level(kPixels1080, true, false, 60, rate, 1.0), 3u) << rate;
  }
}

// Level 3 drops full chroma, and level 5 halves the scale, which is the quarter-pixel case from
// the table above.
TEST(QualityLadderTable, CapsAndScales) {
  EXPECT_EQ(level_fps_cap(0), 60u);
  EXPECT_EQ(level_fps_cap(1), 30u);
  EXPECT_EQ(level_fps_cap(6), 5u);
  EXPECT_FALSE(QUALITY_LADDER[3].full_chroma);
  EXPECT_EQ(QUALITY_LADDER[5].scale, 0.5F);
}

// 1080p, one stream; rates chosen by their level at factors 1, 1.25 and 0.9.
LadderInputs link(double rate, bool fast = false, bool urgent = false, bool mean_known = true) {
  LadderInputs in;
  in.pixels = kPixels1080;
  in.rate = rate;
  in.fast = fast;
  in.urgent = urgent;
  in.mean_known = mean_known;
  return in;
}

constexpr double kLevel0 = 10e6;   // 0 at every factor
constexpr double kLevel0Only = 5e6;  // 0, but 1 at factor 1.25
constexpr double kLevel2 = 1.5e6;  // 2 even at factor 0.9
constexpr double kLevel4 = 0.8e6;  // 4 even at factor 0.9

class LadderTest : public testing::Test {
 protected:
  // Runs one step and commits it, as the session does after an accepted reconfiguration.
  std::optional<LadderStep> step(const LadderInputs& in) {
    auto s = ladder.update(now, in);
    if (s) ladder.commit(*s);
    return s;
  }

  QualityLadder ladder;
  TimePoint now = TimePoint{} + 1000s;
};

// A fresh ladder sits at level 1 with a 4 s hold. An input whose optional rate is empty proposes
// nothing.
TEST_F(LadderTest, StartsAtLevelOneAndIgnoresMissingRates) {
  EXPECT_EQ(ladder.level(), 1u);
  EXPECT_EQ(ladder.hold(), 4s);
  LadderInputs none = link(0);
  none.rate.reset();
  EXPECT_EQ(ladder.update(now, none), std::nullopt);
}

// In fast mode a better level is taken at once. A worse one is taken only when urgent and the mean
// is known. Neither condition alone proposes a step.
TEST_F(LadderTest, SlowStartFollowsUpAtOnceAndDownOnlyAfterACut) {
  ASSERT_TRUE(step(link(kLevel0, /*fast=*/true)));
  EXPECT_EQ(ladder.level(), 0u);

  EXPECT_EQ(ladder.update(now, link(kLevel2, true)), std::nullopt);
  EXPECT_EQ(ladder.update(now, link(kLevel2, true, /*urgent=*/true, /*mean_known=*/false)),
            std::nullopt);
  const auto down = step(link(kLevel2, true, true));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->from, 0u);
  EXPECT_EQ(ladder.level(), 2u);
  EXPECT_EQ(ladder.last_change(), now);
}

// The up step is due at exactly hold seconds after the last change, not 1 ms before. Where factors
// 1 and 1.25 disagree, the worse level (1) wins.
TEST_F(LadderTest, SteadyStepUpWaitsForHoldAndUsesTheStricterFactor) {
  // Down to level 2 first (a steady step down after 2 s of agreement).
  EXPECT_EQ(step(link(kLevel2)), std::nullopt);
  now += 2s;
  ASSERT_TRUE(step(link(kLevel2)));
  ASSERT_EQ(ladder.level(), 2u);
  const TimePoint changed = now;

  now = changed + 3999ms;
  EXPECT_EQ(ladder.update(now, link(kLevel0Only)), std::nullopt) << "hold not over";
  now = changed + 4s;
  const auto up = step(link(kLevel0Only));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->level, 1u) << "factor 1 says 0, factor 1.25 says 1";
  EXPECT_EQ(ladder.last_up(), now);
}

// The first worse reading sets down_since. The step comes 2000 ms later, not at 1999 ms.
TEST_F(LadderTest, SteadyStepDownWaitsTwoSecondsUnlessUrgent) {
  EXPECT_EQ(step(link(kLevel4)), std::nullopt);
  EXPECT_EQ(ladder.down_since(), now);
  now += 1999ms;
  EXPECT_EQ(step(link(kLevel4)), std::nullopt);
  now += 1ms;
  ASSERT_TRUE(step(link(kLevel4)));
  EXPECT_EQ(ladder.level(), 4u);

  // A better measurement in between restarts the wait.
  QualityLadder other;
  EXPECT_EQ(other.update(now, link(kLevel4)), std::nullopt);
  // A 3 Mbit/s reading, which matches the current level, clears down_since. The level-4 reading
  // 2.5 s after the first is therefore not yet due.
  EXPECT_EQ(other.update(now + 1s, link(3e6)), std::nullopt);
  EXPECT_EQ(other.down_since(), std::nullopt);
  EXPECT_EQ(other.update(now + 2500ms, link(kLevel4)), std::nullopt);

  // Without a mean rate no step down is due.
  QualityLadder no_mean;
  EXPECT_EQ(no_mean.update(now, link(kLevel4, false, false, false)), std::nullopt);
  EXPECT_EQ(no_mean.down_since(), std::nullopt);

  // Right after a cut it steps down at once.
  QualityLadder urgent;
  const auto s = urgent.update(now, link(kLevel4, false, /*urgent=*/true));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->level, 4u);
}

// A step down within 3 s of a step up doubles the hold each round: 4, 8, 16, up to 256 s, then
// clamped at 300 s.
TEST_F(LadderTest, FlappingDoublesTheHoldUpTo300Seconds) {
  // Down to level 2.
  step(link(kLevel2));
  now += 2s;
  ASSERT_TRUE(step(link(kLevel2)));

  // Up after the hold, down again 3 s later: each round doubles the hold.
  const Duration holds[] = {8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (const Duration want : holds) {
    // Waiting exactly the current hold makes the step up due.
    now += ladder.hold();
    ASSERT_TRUE(step(link(kLevel0Only)));
    ASSERT_EQ(ladder.level(), 1u);
    now += 1s;
    step(link(kLevel2));
    now += 2s;
    const auto down = step(link(kLevel2));
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->doubles_hold);
    EXPECT_EQ(ladder.hold(), want);
  }

}

// A step down 9 s after the step up is more than twice the 4 s hold. It does not double the hold.
TEST_F(LadderTest, StepDownLongAfterTheStepUpKeepsTheHold) {
  step(link(kLevel2));
  now += 2s;
  ASSERT_TRUE(step(link(kLevel2)));
  now += 4s;
  ASSERT_TRUE(step(link(kLevel0Only)));
  now += 7s;
  step(link(kLevel2));
  now += 2s;  // 9 s after the step up, beyond twice the hold
  const auto down = step(link(kLevel2));
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->doubles_hold);
  EXPECT_EQ(ladder.hold(), 4s);
}

TEST_F(LadderTest, UpdateProposesAndCommitApplies) {
  const auto s = ladder.update(now, link(kLevel0));
  ASSERT_TRUE(s);
  EXPECT_EQ(ladder.level(), 1u) << "nothing moves before commit";
  ladder.commit(*s);
  EXPECT_EQ(ladder.level(), 0u);
}

// A refusal leaves the level and last_change untouched. The same level is not proposed again until
// the hold has passed, here 5 s later, while a different level may still be proposed in the
// meantime.
TEST_F(LadderTest, ARefusedLevelIsNotAskedForAgainWithinTheHold) {
  const auto s = ladder.update(now, link(kLevel4, false, true));
  ASSERT_TRUE(s);
  ladder.refuse(*s, now);
  EXPECT_EQ(ladder.level(), 1u);
  EXPECT_EQ(ladder.last_change(), std::nullopt);

  now += 1s;
  EXPECT_EQ(ladder.update(now, link(kLevel4, false, true)), std::nullopt);
  // Another level may still be tried.
  const auto other = ladder.update(now, link(kLevel2, false, true));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->level, 2u);
  ladder.refuse(*other, now);

  now += 4s;
  const auto again = ladder.update(now, link(kLevel4, false, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->level, 4u);
}

}  // namespace
}  // namespace ovrin::server
