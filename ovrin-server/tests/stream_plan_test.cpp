#include "video/stream_plan.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include "video/ladder.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;

TEST(FrameRate, IntervalsAndEncodeTime) {
  EXPECT_EQ(frame_interval(30), std::chrono::duration_cast<Duration>(
                                    std::chrono::duration<double>(1.0 / 30)));
  EXPECT_EQ(frame_interval(0), Duration{1s});

  EXPECT_EQ(update_encode_average(0.0, 20000.0), 20000.0);
  EXPECT_DOUBLE_EQ(update_encode_average(20000.0, 10000.0), 18000.0);

  EXPECT_EQ(sustainable_frame_rate(0.0), 60u);
  EXPECT_EQ(sustainable_frame_rate(20000.0), 45u);  // 1000000 / 22000, truncated
  EXPECT_EQ(sustainable_frame_rate(1.0), 60u);
  EXPECT_EQ(sustainable_frame_rate(1e9), 5u);
}

TEST(FrameRate, AdaptsOnlyBeyondFifteenPercent) {
  // 27 ms a frame sustains 33 fps: from 30 that is 10 %, kept.
  EXPECT_EQ(adapted_frame_rate(30, 27000.0, 0), std::nullopt);
  // 20 ms sustains 45 fps.
  EXPECT_EQ(adapted_frame_rate(30, 20000.0, 0), 45u);
  // The level's cap wins over a fast encoder.
  EXPECT_EQ(adapted_frame_rate(30, 0.0, 2), 15u);
  EXPECT_EQ(adapted_frame_rate(30, 0.0, 1), std::nullopt);
  EXPECT_EQ(adapted_frame_rate(5, 0.0, 0), 60u);
}

constexpr Size kCpuLimit{3840, 2160};

// A mirrored 2560x1440 output shown in a 1280x720 window on the CPU tier, Dual420
// chosen at set-up, the client accepting Single420 too.
StreamState mirrored_720p(Chroma in_use = Chroma::Dual420) {
  StreamState s;
  s.view = {1280, 720};
  s.encoder_limit = kCpuLimit;
  s.stream = {1280, 720};
  s.chroma = in_use;
  s.chroma_chosen = Chroma::Dual420;
  s.single_ok = true;
  return s;
}

TEST(StreamPlan, SameShapeOnlyChangesTheRate) {
  const RateController controller(1280ull * 720, 2, std::nullopt);
  for (std::uint32_t level : {0u, 1u, 2u}) {
    const StreamPlan plan = plan_stream(mirrored_720p(), level, controller);
    EXPECT_FALSE(plan.new_encoder) << level;
    EXPECT_EQ(plan.stream, (Size{1280, 720}));
    EXPECT_EQ(plan.frame_rate, level_fps_cap(level));
    EXPECT_EQ(plan.bounds, controller.bounds());
    EXPECT_EQ(plan.encoder_rate, controller.encoder_rate(plan.frame_rate));
  }
}

TEST(StreamPlan, LevelsScaleTheStreamAndDropChroma) {
  const RateController controller(1280ull * 720, 2, std::nullopt);

  const StreamPlan level3 = plan_stream(mirrored_720p(), 3, controller);
  EXPECT_TRUE(level3.new_encoder);
  EXPECT_EQ(level3.chroma, Chroma::Single420);
  EXPECT_EQ(level3.stream, (Size{1280, 720}));
  EXPECT_EQ(level3.frame_rate, 15u);
  EXPECT_EQ(level3.bounds.streams, 1u);

  const StreamPlan level5 = plan_stream(mirrored_720p(), 5, controller);
  EXPECT_EQ(level5.stream, (Size{640, 360}));
  EXPECT_EQ(level5.chroma, Chroma::Single420);
  EXPECT_EQ(level5.bounds, rate_bounds(640ull * 360, 1, std::nullopt));
  EXPECT_EQ(level5.encoder_rate.frame_rate, 10u);

  // Without Single420 the client keeps both streams.
  StreamState dual_only = mirrored_720p();
  dual_only.single_ok = false;
  const StreamPlan dual = plan_stream(dual_only, 4, controller);
  EXPECT_EQ(dual.chroma, Chroma::Dual420);
  EXPECT_FALSE(dual.new_encoder);

  // Back up to a full-chroma level from Single420: the set-up chroma returns.
  const StreamPlan back = plan_stream(mirrored_720p(Chroma::Single420), 1, controller);
  EXPECT_TRUE(back.new_encoder);
  EXPECT_EQ(back.chroma, Chroma::Dual420);

  // A slow encoder lowers the planned rate below the level's cap.
  StreamState slow = mirrored_720p();
  slow.encode_average_us = 50000.0;
  EXPECT_EQ(plan_stream(slow, 0, controller).frame_rate, 18u);
}

// A refused encoder must leave the running pair with its own bitrate: planning changes
// nothing, and only an accepted encoder commits the new bounds.
TEST(StreamPlan, RefusedEncoderKeepsTheRunningRate) {
  RateController controller(1920ull * 1080, 2, std::nullopt);
  controller.set_target_bitrate(TimePoint{}, 20000000, RateReason::Track);
  StreamState s = mirrored_720p();
  s.view = s.stream = {1920, 1080};

  const StreamPlan plan = plan_stream(s, 5, controller);
  ASSERT_TRUE(plan.new_encoder);
  EXPECT_EQ(plan.stream, (Size{960, 540}));
  EXPECT_EQ(plan.encoder_rate.bitrate, plan.bounds.hi) << "one stream, clamped to its cap";

  // Refused: the running Dual420 pair still gets half of 20 Mbit/s each.
  EXPECT_EQ(controller.target_bitrate(), 20000000u);
  EXPECT_EQ(controller.encoder_rate(30).bitrate, 10000000u);

  // Accepted: the bounds and the clamped target take effect together.
  controller.commit_bounds(plan.bounds);
  EXPECT_EQ(controller.target_bitrate(), plan.bounds.hi);
  EXPECT_EQ(controller.encoder_rate(plan.frame_rate), plan.encoder_rate);
}

TEST(CpuSwitchPlan, FitsTheCpuEncoder) {
  const RateController controller(5120ull * 2880, 2, std::nullopt);
  EXPECT_EQ(plan_cpu_switch({5120, 2880}, {1, 4000}, 1, Chroma::Dual420, 30, controller),
            std::nullopt);

  const auto plan =
      plan_cpu_switch({5120, 2880}, {8000, 8000}, 5, Chroma::Dual420, 30, controller);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->encoder_limit, kCpuLimit);
  EXPECT_EQ(plan->view, (Size{3840, 2160}));
  EXPECT_EQ(plan->stream, (Size{1920, 1080}));
  EXPECT_EQ(plan->bounds, rate_bounds(1920ull * 1080, 2, std::nullopt));
  EXPECT_EQ(plan->encoder_rate.frame_rate, 30u);

  // The client's own maxima are a limit too.
  const auto small =
      plan_cpu_switch({2560, 1440}, {1280, 800}, 1, Chroma::Single420, 30, controller);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->view, (Size{1280, 720}));
}

TEST(StreamAnnouncement, CarriesTheLevelCapAndScale) {
  const StreamAnnouncement a =
      announce_stream({640, 360}, {1280, 720}, Chroma::Single420, 5, {2560, 1440}, 2.0F);
  EXPECT_EQ(a.fps_cap, 10u);
  EXPECT_EQ(a.scale_milli, 500u);
  EXPECT_EQ(a.stream, (Size{640, 360}));
  EXPECT_EQ(a.view, (Size{1280, 720}));
  EXPECT_EQ(announce_stream({640, 360}, {640, 360}, Chroma::Dual420, 0, {640, 360}, 1.0F).fps_cap,
            60u);
}

}  // namespace
}  // namespace ovrin::server
