#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hypr-capture/lease.hpp"
#include "ring_book.hpp"

namespace hypr::capture {
namespace {

using namespace std::chrono_literals;
const Clock::time_point t0{};

// Drives the book the way the capture thread does: request, capture, complete.
std::size_t capture_one(RingBook& book) {
  book.want();
  auto slot = book.begin_capture(t0);
  EXPECT_TRUE(slot);
  return book.complete();
}

TEST(RingBook, EveryBufferLeasedIssuesNoCapture) {
  RingBook book;
  book.rebuild(2);
  capture_one(book);
  capture_one(book);
  book.want();
  EXPECT_FALSE(book.begin_capture(t0));
  EXPECT_TRUE(book.wanted());
}

TEST(RingBook, TwoRequestsThenOneReleaseGiveOneCapture) {
  RingBook book;
  book.rebuild(1);
  const auto slot = capture_one(book);
  book.want();
  book.want();
  EXPECT_FALSE(book.begin_capture(t0));
  EXPECT_TRUE(book.release(slot, book.generation()));
  ASSERT_TRUE(book.begin_capture(t0));
  book.complete();
  EXPECT_TRUE(book.release(slot, book.generation()));
  EXPECT_FALSE(book.begin_capture(t0)) << "the merged requests yield exactly one frame";
}

TEST(RingBook, RequestDuringCaptureYieldsOneMoreFrame) {
  RingBook book;
  book.rebuild(3);
  book.want();
  ASSERT_EQ(book.begin_capture(t0), 0u);
  book.want();
  EXPECT_FALSE(book.begin_capture(t0)) << "one frame in flight at most";
  book.complete();
  EXPECT_EQ(book.begin_capture(t0), 1u);
  book.complete();
  EXPECT_FALSE(book.begin_capture(t0));
  EXPECT_EQ(book.sequence(), 2u);
}

TEST(RingBook, OldGenerationReleaseDoesNotFreeNewSlot) {
  RingBook book;
  book.rebuild(1);
  const auto old_gen = book.generation();
  const auto slot = capture_one(book);
  book.rebuild(1);  // size change
  const auto new_slot = capture_one(book);
  EXPECT_EQ(slot, new_slot);
  EXPECT_FALSE(book.release(slot, old_gen));
  EXPECT_TRUE(book.busy(new_slot));
  book.want();
  EXPECT_FALSE(book.begin_capture(t0));
  EXPECT_FALSE(book.release(7, book.generation())) << "outside the ring";
  EXPECT_TRUE(book.release(new_slot, book.generation()));
  EXPECT_TRUE(book.begin_capture(t0));
}

TEST(RingBook, NoRingOrStoppedCapturesNothing) {
  RingBook book;
  book.want();
  EXPECT_FALSE(book.begin_capture(t0));
  book.rebuild(0);
  EXPECT_FALSE(book.begin_capture(t0));
  book.rebuild(2);
  ASSERT_TRUE(book.begin_capture(t0));
  EXPECT_EQ(book.fail(true, t0), RingBook::FailOutcome::Stopped);
  book.want();
  EXPECT_FALSE(book.begin_capture(t0));
}

TEST(RingBook, AbandonedFrameLeavesItsSlotFree) {
  RingBook book;
  book.rebuild(1);
  book.want();
  ASSERT_EQ(book.begin_capture(t0), 0u);
  book.drop_in_flight(true);
  EXPECT_EQ(book.begin_capture(t0), 0u);
}

TEST(RingBook, FailuresBackOffThenGiveUp) {
  RetryPolicy policy;  // defaults
  EXPECT_EQ(policy.delay_after(1), 0ms);
  EXPECT_EQ(policy.delay_after(2), 5ms);
  EXPECT_EQ(policy.delay_after(3), 10ms);
  EXPECT_EQ(policy.delay_after(20), 1000ms);

  RingBook book(policy);
  book.rebuild(2);
  book.want();
  auto now = t0;
  ASSERT_TRUE(book.begin_capture(now));
  EXPECT_EQ(book.fail(false, now), RingBook::FailOutcome::Retry);
  ASSERT_TRUE(book.begin_capture(now)) << "the first failure retries at once";
  EXPECT_EQ(book.fail(false, now), RingBook::FailOutcome::Retry);
  EXPECT_FALSE(book.begin_capture(now + 4ms)) << "the second waits";
  ASSERT_TRUE(book.retry_at());
  EXPECT_EQ(*book.retry_at(), now + 5ms);
  unsigned failures = 2;
  RingBook::FailOutcome outcome = RingBook::FailOutcome::Retry;
  while (outcome == RingBook::FailOutcome::Retry) {
    now = *book.retry_at();
    ASSERT_TRUE(book.begin_capture(now));
    outcome = book.fail(false, now);
    ++failures;
  }
  EXPECT_EQ(outcome, RingBook::FailOutcome::GiveUp);
  EXPECT_EQ(failures, policy.give_up_after);
}

TEST(RingBook, SuccessResetsFailuresAndNewConstraintsSkipTheWait) {
  RingBook book;
  book.rebuild(2);
  book.want();
  for (int i = 0; i < 3; ++i) {
    const auto at = book.retry_at().value_or(t0);
    ASSERT_TRUE(book.begin_capture(at));
    book.fail(false, at);
  }
  EXPECT_EQ(book.consecutive_failures(), 3u);
  EXPECT_FALSE(book.begin_capture(t0));
  book.clear_retry_delay();
  ASSERT_TRUE(book.begin_capture(t0));
  book.complete();
  EXPECT_EQ(book.consecutive_failures(), 0u);
  EXPECT_FALSE(book.retry_at());
}

TEST(FrameLease, ReleasesItsSlotOnceWhateverIsMoved) {
  std::vector<thread::Release> sent;
  CommandSender sender = [&](thread::Cmd cmd) {
    sent.push_back(std::get<thread::Release>(cmd));
    return true;
  };
  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->slot = 2;
  buffer->generation = 5;
  {
    FrameLease a(sender, buffer, {{0, 0, 4, 4}}, 7, 1, 0);
    FrameLease b(std::move(a));
    FrameLease c;
    c = std::move(b);
    EXPECT_TRUE(a.released());
    EXPECT_EQ(c.damage().size(), 1u);
    EXPECT_TRUE(sent.empty());
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, 2u);
  EXPECT_EQ(sent[0].generation, 5u);

  // A thread that is gone simply loses the release.
  FrameLease gone([](thread::Cmd) { return false; }, buffer, {}, 0, 1, 0);
  gone.release_frame();
  gone.release_frame();
  EXPECT_TRUE(gone.released());
}

}  // namespace
}  // namespace hypr::capture
