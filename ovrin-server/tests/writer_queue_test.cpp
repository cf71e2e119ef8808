/*
 * Checks three parts of the writer queue: which queued messages a push removes or moves, that pops
 * come out in order with their payload, and when may_queue_frame lets a video frame in. Each
 * helper builds one entry of a single message kind that carries a tag. describe renders an entry
 * as its kind plus that tag, and contents lists a whole queue the same way. queue_of pushes
 * entries one at a time, so coalescing already applies while a case's starting queue is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/writer_queue.hpp"

namespace ovrin::server {
namespace {

using proto::ServerMsg;

// Each entry is tagged through a field that survives coalescing, so the test can tell
// which of two messages of one kind stayed.
QueuedServerMsg config(std::uint32_t tag) {
  ServerMsg::StreamConfig c;
  c.width = tag;
  // A config entry has no payload; only the width is set, and it serves as the tag.
  return {c, {}};
}
QueuedServerMsg frame(std::uint64_t id) {
  ServerMsg::VideoFrame f;
  f.frame_id = id;
  // The three-byte payload is what PopsInOrderWithPayload expects to get back from pop_front.
  return {f, {{1, 2, 3}}};
}
QueuedServerMsg position(double x) { return {ServerMsg::CursorPos{.x = x}, {}}; }
QueuedServerMsg shape(std::uint32_t id) { return {ServerMsg::CursorShape{.id = id}, {{0, 0, 0, 0}}}; }
QueuedServerMsg pong(std::uint64_t t) { return {ServerMsg::Pong{.t = t}, {}}; }
QueuedServerMsg ack() { return {proto::ClipboardAck{}, {}}; }

std::string describe(const QueuedServerMsg& e) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ServerMsg::StreamConfig>) return "config" + std::to_string(m.width);
        if constexpr (std::is_same_v<T, ServerMsg::VideoFrame>) return "frame" + std::to_string(m.frame_id);
        // int() truncates the coordinate, so position(5) reads as "pos5".
        if constexpr (std::is_same_v<T, ServerMsg::CursorPos>) return "pos" + std::to_string(int(m.x));
        if constexpr (std::is_same_v<T, ServerMsg::CursorShape>) return "shape" + std::to_string(m.id);
        if constexpr (std::is_same_v<T, ServerMsg::Pong>) return "pong" + std::to_string(m.t);
        if constexpr (std::is_same_v<T, proto::ClipboardAck>) return "ack";
        // Any variant alternative not listed above is rendered as "other", so an unexpected kind
        // in a queue shows up in the failure output.
        return "other";
      },
      e.message);
}

std::vector<std::string> contents(const WriterQueue& q) {
  std::vector<std::string> out;
  for (const auto& e : q.entries()) out.push_back(describe(e));
  return out;
}

WriterQueue queue_of(std::vector<QueuedServerMsg> entries) {
  WriterQueue q;
  // Each push coalesces against what is already queued, so the queue can end up with fewer entries
  // than were given.
  for (auto& e : entries) q.push(std::move(e));
  return q;
}

// Each case builds its starting queue, pushes one more message, and compares the rendered queue
// with the expected list.
TEST(WriterQueue, CoalescesSupersededMessages) {
  struct Case {
    const char* name;
    std::vector<QueuedServerMsg> before;
    QueuedServerMsg pushed;
    std::vector<std::string> after;
  };
  std::vector<Case> cases;
  // Pushing config3 drops config2, which sits after frame7, but keeps config1, which is queued
  // ahead of the frame.
  cases.push_back({"config behind a frame stays", {}, config(3), {"config1", "frame7", "pos5", "config3"}});
  cases.back().before = [] {
    std::vector<QueuedServerMsg> v;
    v.push_back(config(1));
    v.push_back(frame(7));
    v.push_back(config(2));
    v.push_back(position(5));
    return v;
  }();
  // With no frame queued, config3 drops config1 even though pos5 lies between them.
  cases.push_back({"no frame: every config goes", {}, config(3), {"pos5", "config3"}});
  cases.back().before.push_back(config(1));
  cases.back().before.push_back(position(5));
  // shape9 drops shape8 and pos1. The newer pos2 survives but is placed after the new shape, and
  // the ack moves ahead of both.
  cases.push_back({"shape keeps the newest position after it", {}, shape(9), {"ack", "shape9", "pos2"}});
  cases.back().before.push_back(position(1));
  cases.back().before.push_back(shape(8));
  cases.back().before.push_back(position(2));
  cases.back().before.push_back(ack());
  cases.push_back({"shape with no position", {}, shape(9), {"ack", "shape9"}});
  cases.back().before.push_back(shape(8));
  cases.back().before.push_back(ack());
  // A new position drops earlier positions only; shape1 keeps its place.
  cases.push_back({"position replaces positions", {}, position(4), {"shape1", "pos4"}});
  cases.back().before.push_back(position(3));
  cases.back().before.push_back(shape(1));
  cases.push_back({"second pong wins", {}, pong(2), {"pong2"}});
  cases.back().before.push_back(pong(1));
  // Two frames both stay, in push order.
  cases.push_back({"frames never coalesce", {}, frame(2), {"frame1", "frame2"}});
  cases.back().before.push_back(frame(1));

  for (auto& c : cases) {
    // SCOPED_TRACE tags any failing expectation with the case name.
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh queue.
    auto q = queue_of(std::move(c.before));
    q.push(std::move(c.pushed));
    EXPECT_EQ(contents(q), c.after);
  }
}

TEST(WriterQueue, PopsInOrderWithPayload) {
  auto q = queue_of([] {
    std::vector<QueuedServerMsg> v;
    v.push_back(frame(1));
    v.push_back(ack());
    return v;
  }());
  // The flag is true while a frame is queued and false once that frame has been popped.
  EXPECT_TRUE(q.holds_video_frame());
  auto first = q.pop_front();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "frame1");
  EXPECT_EQ(first->payload, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
  EXPECT_FALSE(q.holds_video_frame());
  EXPECT_EQ(describe(*q.pop_front()), "ack");
  // Popping an empty queue gives an empty result.
  EXPECT_FALSE(q.pop_front());
}

TEST(WriterQueue, AdmitsAFrameOnlyWithoutAQueuedOneAndWithinTheCap) {
  DeliveryTracker tracker;
  RateController controller(1920 * 1080, 1, std::nullopt);
  WriterQueue q;
  // No frame is queued and none is in flight, so a frame is admitted.
  EXPECT_TRUE(may_queue_frame(q, tracker, controller.slow_start())) << "nothing queued, nothing in flight";

  q.push(frame(0));
  EXPECT_FALSE(may_queue_frame(q, tracker, controller.slow_start())) << "a frame is queued";
  (void)q.pop_front();

  const auto t0 = TimePoint{} + std::chrono::seconds(1);
  on_frame_sent(tracker, controller, t0, 0, 50'000, true);
  // With one 50 000-byte frame in flight, one more still fits under the slow-start cap.
  EXPECT_TRUE(may_queue_frame(q, tracker, controller.slow_start())) << "the 98304-byte floor fits another";
  on_frame_sent(tracker, controller, t0, 1, 50'000, true);
  EXPECT_FALSE(may_queue_frame(q, tracker, controller.slow_start())) << "100000 in flight + a frame > floor";
}

}  // namespace
}  // namespace ovrin::server
