/*
 * Checks the DisplaySlots rules for handing display frames out and taking them back, along with
 * output-zoom changes, using fake time and a fake pool. A release frees a slot only when its
 * generation, slot and serial all match the current hand-out. The pool grows to six slots; after
 * that it waits up to 100 ms for a release and skips the picture if none arrives. A rebuild starts
 * a new generation with three free slots, and a zoom change rebuilds only after the pool has been
 * replaced successfully.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <memory>
#include <ovrin-log/log.hpp>
#include <string>
#include <vector>

#include "ovrin-vk/display_slots.hpp"

namespace ovrin::vk {
namespace {

using namespace std::chrono_literals;

// Time moves only by the waits; a wait delivers what the test queued for it, after the
// delay the test gave, or runs out.
class FakeClock final : public SlotClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  // Each call records its limit. If the first queued arrival's delay fits within the limit, time
  // advances by that delay and the release goes through the real channel's send and receive;
  // otherwise time advances by the whole limit and nothing is returned.
  std::optional<SlotRelease> wait_release(ReleaseChannel& channel, std::chrono::nanoseconds limit) override {
    waited.push_back(limit);
    if (!arrivals.empty() && arrivals.front().first <= limit) {
      auto [after, release] = arrivals.front();
      arrivals.pop_front();
      now_ += after;
      channel.send(release);
      return channel.try_receive();
    }
    now_ += limit;
    return std::nullopt;
  }
  // Pending releases, each with its delay counted from the start of the wait that delivers it.
  std::deque<std::pair<std::chrono::nanoseconds, SlotRelease>> arrivals;
  std::vector<std::chrono::nanoseconds> waited;

 private:
  std::chrono::steady_clock::time_point now_{};
};

struct Fixture {
  std::shared_ptr<ReleaseChannel> channel = std::make_shared<ReleaseChannel>();
  // The channel and clock are shared with DisplaySlots, so tests can send releases and inspect
  // waits directly.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  DisplaySlots slots{channel, clock};

  // Takes a slot, growing the pool when told to, and hands it out.
  std::pair<std::size_t, std::uint64_t> show() {
    const SlotChoice choice = slots.next();
    EXPECT_NE(choice.kind, SlotChoiceKind::Skip);
    if (choice.kind == SlotChoiceKind::Grow) slots.grown();
    return {choice.slot, slots.hand_out(choice.slot)};
  }
};

TEST(DisplaySlots, ReleasesFreeOnlyTheCurrentHandOut) {
  Fixture f;
  const auto [slot, serial] = f.show();
  EXPECT_EQ(slot, 0u);
  f.channel->send({f.slots.generation() + 1, slot, serial});  // another generation
  f.channel->send({f.slots.generation(), slot, serial + 7});  // another hand-out
  // Neither mismatched release freed slot 0, so the next choice moves on to slot 1.
  EXPECT_EQ(f.slots.next().slot, 1u);
  EXPECT_TRUE(f.slots.in_use(0));

  f.channel->send({f.slots.generation(), slot, serial});
  EXPECT_EQ(f.slots.next().slot, 0u);
}

TEST(DisplaySlots, ALateReleaseOfAnEarlierHandOutLeavesTheSlotHeld) {
  Fixture f;
  const auto [slot, first] = f.show();
  f.channel->send({0, slot, first});
  const auto [again, second] = f.show();  // the same slot, handed out anew
  ASSERT_EQ(again, slot);
  f.channel->send({0, slot, first});  // the first hand-out's release, once more
  // Slot 0, now held by the second hand-out, ignores the first serial; only `second` frees it.
  EXPECT_EQ(f.slots.next().slot, 1u);
  EXPECT_TRUE(f.slots.in_use(slot));
  f.channel->send({0, slot, second});
  EXPECT_EQ(f.slots.next().slot, 0u);
}

TEST(DisplaySlots, HeldSlotsAreNeverWrittenThePoolGrowsToSixThenSkips) {
  Fixture f;
  std::vector<std::pair<std::size_t, std::uint64_t>> shown;
  // Six shows take slots 0 to 5 in order without any wait.
  for (std::size_t i = 0; i < DisplaySlots::MAX_POOL_SIZE; ++i) shown.push_back(f.show());
  EXPECT_EQ(f.slots.size(), 6u);
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].first, i);
  EXPECT_TRUE(f.clock->waited.empty());  // growing needs no wait

  // Logging is turned on at warn level and stderr is captured so that the skip's warning can be
  // matched.
  ovrin::log::init(*ovrin::log::parse_filter("warn"), false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.slots.next().kind, SlotChoiceKind::Skip);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("display frames not released; skipping a picture held=6"), std::string::npos) << log;
  EXPECT_EQ(f.clock->waited, (std::vector<std::chrono::nanoseconds>{100ms}));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(f.slots.in_use(i));

  // A stale release inside the window does not end the wait early; a good one does.
  f.clock->waited.clear();
  // Delays count from the start of each wait. The stale release (slot 2 with slot 3's serial)
  // arrives at 30 ms and is dropped, the wait resumes with 100 − 30 = 70 ms, and slot 4's release
  // at 50 ms fits inside that.
  f.clock->arrivals.push_back({30ms, {0, 2, shown[3].second}});
  f.clock->arrivals.push_back({50ms, {0, 4, shown[4].second}});
  const SlotChoice freed = f.slots.next();
  EXPECT_EQ(freed.kind, SlotChoiceKind::Free);
  EXPECT_EQ(freed.slot, 4u);
  EXPECT_EQ(f.clock->waited, (std::vector<std::chrono::nanoseconds>{100ms, 70ms}));
}

TEST(DisplaySlots, CancelledHandOutAndRebuild) {
  Fixture f;
  const auto [slot, serial] = f.show();
  f.slots.cancel(slot);  // its descriptor could not be duplicated
  EXPECT_FALSE(f.slots.in_use(slot));

  for (int i = 0; i < 5; ++i) (void)f.show();
  f.slots.rebuild();
  EXPECT_EQ(f.slots.size(), 3u);
  EXPECT_EQ(f.slots.generation(), 1u);
  EXPECT_EQ(f.slots.held(), 0u);
  // A generation-0 release after the rebuild is stale; slot 0 comes next because the rebuilt pool
  // has no hand-outs.
  f.channel->send({0, 0, serial});  // from the old pool
  EXPECT_EQ(f.slots.next().slot, 0u);
}

TEST(DisplaySlots, RealChannelAcrossThreads) {
  auto channel = std::make_shared<ReleaseChannel>();
  std::thread window([channel] { channel->send({0, 1, 2}); });
  // Blocks until the other thread's send arrives or 30 s pass.
  const auto release = channel->receive_for(30s);  // a safety net only
  window.join();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->serial, 2u);
  // The only release that was sent has already been consumed.
  EXPECT_FALSE(channel->try_receive());
}

class FakePool final : public ZoomedPool {
 public:
  // Counts idle waits so tests can tell whether a zoom change touched the device.
  Result<void> wait_idle() override {
    ++waits;
    return {};
  }
  Result<void> replace_pool(std::uint32_t zoom, std::size_t count) override {
    // With fail set, replace_pool returns an out-of-memory error and records nothing.
    if (fail) return tl::unexpected(Error::vk(VK_ERROR_OUT_OF_DEVICE_MEMORY));
    built.push_back({zoom, count});
    return {};
  }
  int waits = 0;
  bool fail = false;
  std::vector<std::pair<std::uint32_t, std::size_t>> built;
};

TEST(OutputZoom, LimitsAndRequests) {
  struct Case {
    std::uint32_t requested, width, height, expected;
  };
  // The expected zooms fit floor(16384 / larger side), at least 1 and at most the request, with 0
  // read as 1. So 16384/1920 = 8 caps 20, 16384/4096 = 4 caps 9, 20000 already exceeds 16384 so 2
  // drops to 1, and 0×0 sets no cap.
  const Case cases[] = {
      {0, 1920, 1080, 1}, {20, 1920, 1080, 8}, {3, 1920, 1080, 3}, {9, 4096, 2160, 4}, {5, 0, 0, 5}, {2, 20000, 100, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_zoom_for(c.requested, 16384, c.width, c.height), c.expected) << c.requested << " " << c.width;
  }
}

TEST(OutputZoom, SameZoomDoesNothingAndAFailedRebuildChangesNothing) {
  Fixture f;
  FakePool pool;
  std::uint32_t zoom = 1;
  // A request of 0 reads as zoom 1, the current value, so nothing waits and the generation stays
  // 0.
  EXPECT_EQ(change_output_zoom(f.slots, zoom, 0, 16384, 1920, 1080, pool), 1u);
  EXPECT_EQ(pool.waits, 0);
  EXPECT_EQ(f.slots.generation(), 0u);

  (void)f.show();
  pool.fail = true;
  // With replace_pool failing, the zoom, the generation and the held slot 0 all stay as they were.
  auto failed = change_output_zoom(f.slots, zoom, 2, 16384, 1920, 1080, pool);
  ASSERT_FALSE(failed);
  EXPECT_EQ(zoom, 1u);
  EXPECT_EQ(f.slots.generation(), 0u);
  EXPECT_TRUE(f.slots.in_use(0));

  pool.fail = false;
  // 20 is capped to 8; the pool is rebuilt once with 3 slots, the generation moves to 1 and no
  // slot stays held.
  EXPECT_EQ(change_output_zoom(f.slots, zoom, 20, 16384, 1920, 1080, pool), 8u);
  EXPECT_EQ(zoom, 8u);
  EXPECT_EQ(pool.built, (std::vector<std::pair<std::uint32_t, std::size_t>>{{8, 3}}));
  EXPECT_EQ(f.slots.generation(), 1u);
  EXPECT_EQ(f.slots.held(), 0u);
  const int waits = pool.waits;
  // Asking again for the current zoom waits on nothing.
  EXPECT_EQ(change_output_zoom(f.slots, zoom, 8, 16384, 1920, 1080, pool), 8u);
  EXPECT_EQ(pool.waits, waits);
}

}  // namespace
}  // namespace ovrin::vk
