#include "video/rate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ovrin-log/log.hpp>

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPixels1080 = 1920ull * 1080;

// A link driven by hand: frames are queued at `now` and acknowledged `rtt` later, in the
// order their acknowledgements come due.
struct Link {
  explicit Link(std::optional<std::uint32_t> user_bitrate = std::nullopt,
                std::uint64_t pixels = kPixels1080, std::uint32_t streams = 1)
      : controller(pixels, streams, user_bitrate) {}

  DeliveryTracker tracker;
  RateController controller;
  TimePoint now = TimePoint{} + 1000s;
  std::uint64_t next_id = 0;
  std::multimap<TimePoint, std::uint64_t> acks_due;
  struct Change {
    TimePoint at;
    RateReason reason;
    std::uint32_t target;
  };
  std::vector<Change> changes;
  std::function<void()> before_ack;  // e.g. mark the link as limited

  std::uint64_t send(std::uint64_t bytes, Duration rtt, bool app_limited = false) {
    const std::uint64_t id = next_id++;
    on_frame_sent(tracker, controller, now, id, bytes, app_limited);
    acks_due.emplace(now + rtt, id);
    return id;
  }

  std::optional<RateReason> ack(std::uint64_t id) {
    if (before_ack) before_ack();
    auto reason = handle_frame_ack(tracker, controller, now, id, /*frame_waiting=*/true);
    if (reason) changes.push_back({now, *reason, controller.target_bitrate()});
    return reason;
  }

  void advance_to(TimePoint until) {
    while (!acks_due.empty() && acks_due.begin()->first <= until) {
      auto [at, id] = *acks_due.begin();
      acks_due.erase(acks_due.begin());
      now = at;
      ack(id);
    }
    now = until;
  }

  // One frame of `bytes` every `period` for `duration`, each acknowledged after `rtt`.
  void run(Duration duration, Duration period, std::uint64_t bytes, Duration rtt) {
    const TimePoint end = now + duration;
    while (now < end) {
      send(bytes, rtt);
      advance_to(now + period);
    }
  }
};

std::string capture_log(auto&& body) {
  ovrin::log::init(*ovrin::log::parse_filter("debug"), false);
  testing::internal::CaptureStderr();
  body();
  auto out = testing::internal::GetCapturedStderr();
  ovrin::log::init(ovrin::log::Filter{}, false);
  return out;
}

struct BoundsCase {
  const char* what;
  std::uint64_t pixels;
  std::uint32_t streams;
  std::optional<std::uint32_t> user;
  std::uint32_t max_bitrate, min_bitrate, hi, start_target;
};

TEST(RateBounds, TableOfStreamShapes) {
  const BoundsCase cases[] = {
      {"1080p single", kPixels1080, 1, {}, 12441600, 100000, 12441600, 3000000},
      {"1080p dual", kPixels1080, 2, {}, 24883200, 100000, 24883200, 3000000},
      {"4K dual hits the 80 Mbit/s cap", 3840ull * 2160, 2, {}, 80000000, 207360, 80000000,
       3000000},
      {"user cap above the link-free cap", kPixels1080, 1, 50000000u, 12441600, 100000,
       12441600, 3000000},
      {"user cap below 3 Mbit/s", kPixels1080, 1, 1000000u, 12441600, 100000, 1000000, 1000000},
      {"user cap below the floor lowers the floor", kPixels1080, 1, 50000u, 12441600, 50000,
       50000, 50000},
      {"user cap 0 keeps 1 bit/s", kPixels1080, 1, 0u, 12441600, 1, 1, 1},
      {"tiny stream: the floor is the link-free cap", 100ull * 100, 1, {}, 60000, 60000, 60000,
       60000},
      {"no pixels", 0, 1, {}, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RateBounds b = rate_bounds(c.pixels, c.streams, c.user);
    EXPECT_EQ(b.max_bitrate, c.max_bitrate);
    EXPECT_EQ(b.min_bitrate, c.min_bitrate);
    EXPECT_EQ(b.hi, c.hi);
    EXPECT_EQ(RateController(c.pixels, c.streams, c.user).target_bitrate(), c.start_target);
  }
}

TEST(RateController, FirstEncoderGetsTheStartRate) {
  const RateController dual(kPixels1080, 2, std::nullopt);
  EXPECT_EQ(dual.encoder_rate(30), (EncoderRate{1500000, 30, 250}));
  EXPECT_TRUE(dual.slow_start());
  EXPECT_FALSE(dual.started());
}

TEST(DeliveryTracker, FirstAckStartsTheControllerWithoutAChange) {
  Link link;
  const auto id = link.send(20000, 40ms);
  const TimePoint sent = link.now;
  link.now += 40ms;
  EXPECT_EQ(link.ack(id), std::nullopt);
  EXPECT_TRUE(link.controller.started());
  EXPECT_EQ(link.controller.start(), sent + 40ms);
  EXPECT_DOUBLE_EQ(*link.tracker.srtt(), 40.0);
  EXPECT_DOUBLE_EQ(link.tracker.rttvar(), 20.0);
  // No earlier acknowledgement to measure from: no delivery-rate sample yet.
  EXPECT_FALSE(link.tracker.has_rate_sample());
  EXPECT_EQ(link.tracker.delivered(), 20000u);
  EXPECT_EQ(link.tracker.bytes_in_flight(), 0u);

  // The first ack also started the tick clock: the next tick is 250 ms away.
  link.controller.mark_blocked();
  const auto id2 = link.send(20000, 40ms);
  link.now += 100ms;
  link.ack(id2);
  EXPECT_TRUE(link.controller.blocked()) << "no tick within 250 ms of the first ack";
}

TEST(DeliveryTracker, AckOfALaterFrameDeliversTheSkippedOnes) {
  Link link;
  link.send(1000, 40ms);
  link.send(2000, 40ms);
  const auto third = link.send(3000, 40ms);
  EXPECT_EQ(link.tracker.bytes_in_flight(), 6000u);
  link.now += 40ms;
  const auto out = capture_log([&] { link.ack(third); });
  EXPECT_NE(out.find("ack skipped earlier frames frame_id=2 skipped=2"), std::string::npos)
      << out;
  EXPECT_EQ(link.tracker.delivered(), 6000u);
  EXPECT_EQ(link.tracker.bytes_in_flight(), 0u);
  EXPECT_TRUE(link.tracker.in_flight().empty());

  // The skipped frames are gone: acknowledging one of them, or the same frame again, is
  // an unknown frame and changes nothing.
  for (std::uint64_t id : {0u, 2u}) {
    const auto again = capture_log([&] { EXPECT_FALSE(link.tracker.on_frame_ack(link.now, id)); });
    EXPECT_NE(again.find("ack for an unknown frame frame_id=" + std::to_string(id)),
              std::string::npos)
        << again;
  }
  EXPECT_EQ(link.tracker.delivered(), 6000u);
  EXPECT_DOUBLE_EQ(link.tracker.delivered_fps(link.now), 0.5);
}

TEST(DeliveryTracker, RateSamplesFromAckedRounds) {
  Link link;
  // Frames 250 ms apart: each measures its own bytes over the 250 ms since the ack
  // before it was queued.
  link.run(1s, 250ms, 10000, 40ms);
  ASSERT_TRUE(link.tracker.max_delivery_rate());
  EXPECT_DOUBLE_EQ(*link.tracker.max_delivery_rate(), 10000 * 8 / 0.25);
  EXPECT_DOUBLE_EQ(*link.tracker.mean_recent_rate(link.now), 10000 * 8 / 0.25);
  EXPECT_DOUBLE_EQ(*link.tracker.min_rtt(), 40.0);
}

TEST(DeliveryTracker, AppLimitedSampleCountsOnlyAboveTheBest) {
  Link link;
  link.run(1s, 250ms, 10000, 40ms);
  const double best = *link.tracker.max_delivery_rate();
  const auto samples = link.tracker.rate_samples().size();

  // Smaller than the best: discarded.
  link.send(5000, 40ms, /*app_limited=*/true);
  link.advance_to(link.now + 250ms);
  EXPECT_EQ(link.tracker.rate_samples().size(), samples);

  // Larger than the best: used, and flagged so the mean leaves it out.
  link.send(20000, 40ms, /*app_limited=*/true);
  link.advance_to(link.now + 250ms);
  EXPECT_EQ(link.tracker.rate_samples().size(), samples + 1);
  EXPECT_GT(*link.tracker.max_delivery_rate(), best);
  EXPECT_TRUE(link.tracker.rate_samples().back().app_limited);
  // The only recent sample is app-limited: no mean.
  EXPECT_EQ(link.tracker.mean_recent_rate(link.now), std::nullopt);
}

TEST(DeliveryTracker, InflightCap) {
  DeliveryTracker empty;
  EXPECT_EQ(empty.inflight_cap(true), 98304u);
  EXPECT_EQ(empty.inflight_cap(false), 98304u);
  EXPECT_TRUE(empty.frame_fits(true));

  // Large frames raise the floor to twice the largest frame, samples or not.
  Link big;
  big.send(80000, 40ms);
  EXPECT_EQ(big.tracker.inflight_cap(true), 160000u);
  EXPECT_TRUE(big.tracker.frame_fits(true));  // 80000 in flight + 80000 next
  big.send(80000, 40ms);
  EXPECT_FALSE(big.tracker.frame_fits(true));

  // With a round trip and a rate: best rate x min RTT x gain once that beats the floor.
  Link link;
  link.run(2s, 250ms, 100000, 1s);  // about 3.2 Mbit/s with a 1 s round trip
  const double bdp = *link.tracker.max_delivery_rate() / 8 * *link.tracker.min_rtt() / 1000;
  EXPECT_GT(bdp, 2.0 * 100000);
  EXPECT_EQ(link.tracker.inflight_cap(true), static_cast<std::uint64_t>(bdp * 2.0));
  EXPECT_EQ(link.tracker.inflight_cap(false), static_cast<std::uint64_t>(bdp * 1.5));
}

TEST(RateController, PongSeedsTheRoundTripOnlyBeforeTheFirstAck) {
  DeliveryTracker tracker;
  const TimePoint now = TimePoint{} + 5s;
  on_pong(tracker, now, 1000, 1100);  // the client's clock ahead: 0, not negative
  EXPECT_DOUBLE_EQ(*tracker.srtt(), 0.0);

  DeliveryTracker seeded;
  on_pong(seeded, now, 100070, 100000);
  EXPECT_DOUBLE_EQ(*seeded.srtt(), 70.0);
  on_pong(seeded, now, 100500, 100000);
  EXPECT_DOUBLE_EQ(*seeded.srtt(), 70.0);
}

TEST(RateController, SlowStartDoublesTheBestRateUpToTheCap) {
  Link link(std::optional<std::uint32_t>{8000000});
  // 250 kB per 250 ms = 8 Mbit/s: the first sample raises the target to 2 x rate, capped
  // at the user's 8 Mbit/s.
  link.run(1s, 250ms, 250000, 40ms);
  ASSERT_FALSE(link.changes.empty());
  EXPECT_EQ(link.changes.front().reason, RateReason::SlowStart);
  EXPECT_EQ(link.controller.target_bitrate(), 8000000u);
  // Once the target sits at the cap, slow start ends.
  EXPECT_FALSE(link.controller.slow_start());
}

TEST(RateController, SlowStartEndsAfterFiveSecondsNotCountingIdleTime) {
  Link link;
  link.run(250ms, 250ms, 10000, 40ms);
  const TimePoint start = *link.controller.start();

  // 3 s with nothing to send: noted as idle after an ack that emptied the link.
  link.send(10000, 40ms);
  link.now += 40ms;
  handle_frame_ack(link.tracker, link.controller, link.now, link.next_id - 1,
                   /*frame_waiting=*/false);
  ASSERT_EQ(link.controller.idle_since(), link.now);
  link.now += 3s;
  link.controller.end_idle(link.now);
  EXPECT_EQ(link.controller.start(), start + 3s);

  link.run(4500ms, 250ms, 10000, 40ms);
  EXPECT_TRUE(link.controller.slow_start());
  link.run(1s, 250ms, 10000, 40ms);
  EXPECT_FALSE(link.controller.slow_start());
}

// Steady state at 40 ms: slow start over, frames of 10 kB every 250 ms (320 kbit/s, far
// below the target, so the controller neither tracks nor is app-limited).
Link steady_link(std::optional<std::uint32_t> user = std::nullopt) {
  Link link(user);
  link.run(5500ms, 250ms, 10000, 40ms);
  EXPECT_FALSE(link.controller.slow_start());
  link.changes.clear();
  return link;
}

TEST(RateController, QueueingWithoutAHeldBackFrameNeverCuts) {
  Link link = steady_link();
  link.controller.set_target_bitrate(link.now, 3000000, RateReason::Track);
  link.run(1s, 250ms, 10000, 400ms);  // 360 ms of queueing, but nothing was held back
  for (const auto& change : link.changes) EXPECT_EQ(change.reason, RateReason::Grow);
  EXPECT_EQ(link.controller.last_decrease(), std::nullopt);
}

TEST(RateController, SecondCongestedTickCutsForQueueing) {
  Link link = steady_link();
  link.controller.set_target_bitrate(link.now, 3000000, RateReason::Track);
  link.before_ack = [&] { link.controller.mark_blocked(); };

  // Every ack below is a tick (250 ms apart); the RTT jumps from 40 to 200 ms.
  link.send(10000, 200ms);
  link.advance_to(link.now + 250ms);
  EXPECT_EQ(link.controller.congested_ticks(), 1u);
  EXPECT_TRUE(link.changes.empty()) << "one congested tick changes nothing";
  EXPECT_EQ(link.controller.target_bitrate(), 3000000u);

  const std::string out = capture_log([&] {
    link.send(10000, 200ms);
    link.advance_to(link.now + 250ms);
  });
  ASSERT_EQ(link.changes.size(), 1u);
  EXPECT_EQ(link.changes[0].reason, RateReason::Rtt);
  const std::uint32_t cut = link.controller.target_bitrate();
  EXPECT_LE(cut, 2850000u);
  EXPECT_GE(cut, link.controller.bounds().min_bitrate);
  EXPECT_NE(out.find("adapting bitrate from=3000000 to=" + std::to_string(cut) + " reason=Rtt"),
            std::string::npos)
      << out;
  EXPECT_EQ(link.controller.last_decrease(), link.changes[0].at);
  EXPECT_EQ(link.controller.congested_ticks(), 0u);
}

TEST(RateController, ATickWithoutSignalResetsTheCount) {
  Link link = steady_link();
  link.controller.set_target_bitrate(link.now, 3000000, RateReason::Track);
  link.before_ack = [&] { link.controller.mark_blocked(); };
  link.send(10000, 200ms);
  link.advance_to(link.now + 250ms);
  EXPECT_EQ(link.controller.congested_ticks(), 1u);

  link.before_ack = nullptr;  // a tick in between with nothing held back
  link.send(10000, 200ms);
  link.advance_to(link.now + 250ms);
  EXPECT_EQ(link.controller.congested_ticks(), 0u);

  link.before_ack = [&] { link.controller.mark_blocked(); };
  link.send(10000, 200ms);
  link.advance_to(link.now + 250ms);
  EXPECT_EQ(link.controller.congested_ticks(), 1u);
  EXPECT_EQ(link.controller.last_decrease(), std::nullopt);
}

TEST(RateController, FallingDeliveryRateWhileBlockedCutsForRate) {
  Link link = steady_link();
  link.run(1s, 250ms, 50000, 40ms);  // 1.6 Mbit/s becomes the best rate
  link.controller.set_target_bitrate(link.now, 3000000, RateReason::Track);
  link.changes.clear();
  link.before_ack = [&] { link.controller.mark_blocked(); };
  link.run(750ms, 250ms, 10000, 40ms);  // the mean falls to 320 kbit/s, RTT steady
  ASSERT_EQ(link.changes.size(), 1u);
  EXPECT_EQ(link.changes[0].reason, RateReason::Rate);
  EXPECT_EQ(link.controller.target_bitrate(), 272000u);  // 0.85 x the mean
}

TEST(RateController, CutIsAtMostFivePercentAndNeverBelowTheFloor) {
  // The link delivers far more than the 2 Mbit/s user cap: the cut is 0.95 x the target.
  Link link(std::optional<std::uint32_t>{2000000});
  link.run(1500ms, 250ms, 400000, 40ms);
  EXPECT_FALSE(link.controller.slow_start()) << "the target reached the cap";
  link.before_ack = [&] { link.controller.mark_blocked(); };
  link.run(500ms, 250ms, 400000, 200ms);
  link.advance_to(link.now + 200ms);
  EXPECT_EQ(link.controller.target_bitrate(), 1900000u);

  // --bitrate 50000, below the 100000 floor: the floor becomes 50000 and a cut cannot go
  // under it, nor does anything raise the target above it.
  Link low(std::optional<std::uint32_t>{50000});
  EXPECT_EQ(low.controller.bounds().min_bitrate, 50000u);
  low.run(6s, 250ms, 400000, 40ms);
  low.before_ack = [&] { low.controller.mark_blocked(); };
  low.run(1s, 250ms, 400000, 200ms);
  low.advance_to(low.now + 200ms);
  EXPECT_NE(low.controller.last_decrease(), std::nullopt) << "congestion was seen";
  EXPECT_EQ(low.controller.target_bitrate(), 50000u);
  EXPECT_TRUE(low.changes.empty());
}

struct GrowthCase {
  Duration rtt;
  double factor;
};

TEST(RateController, GrowthWaitsSinceTheLastNonGrowthChange) {
  for (const GrowthCase c : {GrowthCase{40ms, 1.02}, GrowthCase{500ms, 1.04}}) {
    SCOPED_TRACE(testing::Message() << "rtt " << to_ms(c.rtt) << " ms");
    Link link;
    link.run(6s, 250ms, 10000, c.rtt);
    ASSERT_FALSE(link.controller.slow_start());
    const TimePoint anchor = link.now;
    link.controller.set_target_bitrate(anchor, 2000000, RateReason::Track);
    link.changes.clear();
    link.run(3s, 250ms, 10000, c.rtt);
    ASSERT_FALSE(link.changes.empty());
    const auto first = link.changes.front();
    EXPECT_EQ(first.reason, RateReason::Grow);
    EXPECT_GE(first.at - anchor, 1500ms);
    EXPECT_LT(first.at - anchor, 1500ms + std::max(c.rtt, Duration{250ms}) + 250ms);
    EXPECT_EQ(first.target, static_cast<std::uint32_t>(std::floor(c.factor * 2000000)));
  }
}

TEST(RateController, TracksTheDeliveryRateUpToTheCap) {
  Link link(std::optional<std::uint32_t>{5000000});
  link.run(5500ms, 250ms, 10000, 40ms);
  link.controller.set_target_bitrate(link.now, 200000, RateReason::Rtt);
  link.changes.clear();
  link.run(2s, 250ms, 100000, 40ms);  // 3.2 Mbit/s
  ASSERT_FALSE(link.changes.empty());
  EXPECT_EQ(link.changes.front().reason, RateReason::Track);
  EXPECT_EQ(link.controller.target_bitrate(), 2720000u);

  // 32 Mbit/s: tracking stops at --bitrate.
  link.run(2s, 250ms, 1000000, 40ms);
  EXPECT_EQ(link.controller.target_bitrate(), 5000000u);
}

TEST(RateController, BoundsAreCommittedOnlyWhenAsked) {
  RateController controller(kPixels1080, 2, std::nullopt);
  controller.set_target_bitrate(TimePoint{}, 20000000, RateReason::Track);
  const RateBounds quarter = controller.bounds_for(960ull * 540, 1);
  EXPECT_EQ(quarter.hi, 3110400u);
  EXPECT_EQ(controller.target_within(quarter), 3110400u);
  EXPECT_EQ(controller.encoder_rate_for(quarter, 10).bitrate, 3110400u);
  // Nothing changed yet: the running dual encoders keep their share of 20 Mbit/s.
  EXPECT_EQ(controller.target_bitrate(), 20000000u);
  EXPECT_EQ(controller.bounds().streams, 2u);
  EXPECT_EQ(controller.encoder_rate(30).bitrate, 10000000u);

  controller.commit_bounds(quarter);
  EXPECT_EQ(controller.target_bitrate(), 3110400u);
  EXPECT_EQ(controller.bounds(), quarter);
}

TEST(RateController, VbvFollowsStartAndStarvation) {
  Link link;
  EXPECT_EQ(link.controller.encoder_rate(30).vbv_ms, 250u);
  link.run(250ms, 250ms, 10000, 40ms);
  ASSERT_TRUE(link.controller.started());
  // 3 Mbit/s at 30 fps is 100000 bits a frame, below 2 x 0.03 x 2073600.
  EXPECT_EQ(link.controller.encoder_rate(30).vbv_ms, 100u);
  // At 1 fps the frame gets 3000000 bits.
  EXPECT_EQ(link.controller.encoder_rate(1).vbv_ms, 500u);
}

TEST(ApplyBitrate, CpuEncoderRebuildRule) {
  const TimePoint created = TimePoint{} + 100s;
  const EncoderRate current{1000000, 30, 500};
  struct Case {
    const char* what;
    EncoderRate wanted;
    Duration age;
    bool rebuild;
  };
  const Case cases[] = {
      {"hard cut rebuilds at once", {750000, 30, 500}, 0s, true},
      {"small cut waits", {800000, 30, 500}, 1s, false},
      {"10 % after 2 s", {1100000, 30, 500}, 2s, true},
      {"9 % after 2 s", {1090000, 30, 500}, 5s, false},
      {"fps 25 % after 2 s", {1000000, 40, 500}, 2s, true},
      {"fps 20 %", {1000000, 36, 500}, 5s, false},
      {"fps change before 2 s", {1000000, 60, 500}, 1999ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpu_encoder_needs_rebuild(current, created, c.wanted, created + c.age), c.rebuild);
  }
}

TEST(ApplyBitrate, FrameByteBudget) {
  // 3 Mbit/s, 30 fps, one stream: 100000 bits a frame, 20 % of it in bytes.
  EXPECT_DOUBLE_EQ(frame_byte_budget(3000000, 30, 1, false), 2500.0);
  // Dual420: per stream 50000 bits, doubled back to the picture's total.
  EXPECT_DOUBLE_EQ(frame_byte_budget(3000000, 30, 2, true), 2500.0);
  // Frame rate 0 counts as 1; the division is whole bits.
  EXPECT_DOUBLE_EQ(frame_byte_budget(1001, 0, 2, false), 500 * 0.2 * 0.125);
}

}  // namespace
}  // namespace ovrin::server
