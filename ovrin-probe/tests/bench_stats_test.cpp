/*
 * Tests the stream benchmark's statistics. record_frame, record_reconfig and record_pong fill a
 * BenchStats started at t0, and bench_report and csv_row turn it into text. Each frame comes from
 * frame_at at an offset from t0, and reports are split into lines so that single lines or blocks
 * can be compared exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_stats.hpp"

namespace ovrin::probe {
namespace {

using namespace std::chrono_literals;
// Keeps only lines that end in '\n'. Any text after the last newline is dropped, which suits
// reports that end every line with one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

// A fixed start one hour past the monotonic clock's epoch. Every sample time below is t0 plus an
// offset.
const MonoInstant t0{std::chrono::hours(1)};

// Defaults to a decoded, non-key frame of 1024 bytes with a latency of 5 ms and a decode time of 2
// ms.
FrameSample frame_at(MonoClock::duration since_start, std::uint64_t bytes = 1024, bool key = false) {
  FrameSample f;
  f.arrival = t0 + since_start;
  f.bytes = bytes;
  f.keyframe = key;
  f.decoded = true;
  f.latency_ms = 5.0;
  f.decode_ms = 2.0;
  return f;
}

// Steps of exactly 100.0 ms do not count as gaps, while 100.1 ms does. The fourth report line and
// the trailing stalls field of the RESULT line both show the one gap.
TEST(BenchStats, StallsAreIntervalsStrictlyOver100Ms) {
  BenchStats stats(t0);
  record_frame(stats, frame_at(1000ms), true);
  record_frame(stats, frame_at(1100ms), true);                                    // 100.0 ms: no gap
  record_frame(stats, frame_at(1200ms + std::chrono::microseconds(100)), true);  // 100.1 ms: a gap
  stats.end = t0 + 1200ms;
  const auto lines = lines_of(bench_report(stats, {1280, 720, proto::ChromaMode::Single420}, true, false));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[3], "  gaps over 100 ms   1");
  EXPECT_EQ(lines.back().substr(lines.back().rfind(' ')), " stalls=1");
}

// The 500 ms frame goes into the timeline but not into frames, keyframes or bytes. It serves only
// as the start of the first interval, 1250 - 500 = 750 ms, and measurement starts at the 1250 ms
// frame.
TEST(BenchStats, WarmupFramesCountInTheTimelineAndAsIntervalReferenceOnly) {
  BenchStats stats(t0);
  record_frame(stats, frame_at(500ms, 2048, true), true);
  record_frame(stats, frame_at(1250ms, 4096), true);
  record_frame(stats, frame_at(3100ms, 1024), true);  // second 2 stays empty
  EXPECT_EQ(stats.frames, 2U);
  EXPECT_EQ(stats.keyframes, 0U);
  // Only counted frames add bytes: 4096 + 1024 = 5120; the warmup frame's 2048 is left out.
  EXPECT_EQ(stats.bytes, 5120U);
  ASSERT_EQ(stats.intervals.size(), 2U);
  EXPECT_DOUBLE_EQ(stats.intervals[0], 750.0);
  EXPECT_EQ(stats.measure_start, t0 + 1250ms);
  // The frame at 3.1 s falls in second 3, so the timeline holds seconds 0 to 3, and second 2 has
  // no frames.
  ASSERT_EQ(stats.timeline.size(), 4U);
  EXPECT_EQ(stats.timeline[0].frames, 1U);
  EXPECT_EQ(stats.timeline[0].keyframes, 1U);
  EXPECT_EQ(stats.timeline[2].frames, 0U);
  EXPECT_EQ(stats.timeline[3].bytes, 1024U);

  record_reconfig(stats, t0 + 5500ms);
  EXPECT_EQ(stats.reconfigs, 1U);
  // A reconfig at 5.5 s grows the timeline to six seconds, and second 5 records it.
  ASSERT_EQ(stats.timeline.size(), 6U);
  EXPECT_EQ(stats.timeline[5].reconfigs, 1U);
  stats.end = t0 + 6s;
  // The 4.8 s in the header is the time from measure_start at 1.25 s to end at 6 s, 4.75 s,
  // printed to one decimal.
  const auto lines = lines_of(bench_report(stats, {800, 450, proto::ChromaMode::Dual420}, true, true));
  // The last eight lines minus the final RESULT line give the timeline header and its six rows.
  const std::vector<std::string> timeline(lines.end() - 8, lines.end() - 1);
  // kbit/s is bytes times 8 divided by 1000, rounded: 2048 gives 16, 4096 gives 33 and 1024 gives
  // 8.
  const std::vector<std::string> want{
      "  timeline (per second): fps  kbit/s  keyframes  reconfigs",
      "    t=0      1       16      1      0",
      "    t=1      1       33      0      0",
      "    t=2      0        0      0      0",
      "    t=3      1        8      0      0",
      "    t=4      0        0      0      0",
      "    t=5      0        0      0      1",
  };
  EXPECT_EQ(timeline, want);
  EXPECT_EQ(lines[0], "  800x450 Dual420: 2 frames in 4.8 s after warmup (0 keyframes, 1 reconfigs)");
}

TEST(BenchStats, OnlyASmallerRoundTripMovesTheClockOffset) {
  BenchStats stats(t0);
  // The first argument is scaled down by 1000 to match the second: 1'000'000'000 becomes
  // 1'000'000, so with no offset yet the latency is 1'000'020 - 1'000'000 = 20.
  EXPECT_DOUBLE_EQ(receive_latency(stats, 1'000'000'000, 1'000'020), 20.0);  // no Pong yet: offset 0
  // The offset is the server time minus the midpoint of send and receive: 5000 - (1000 + 10 / 2) =
  // 3995.
  record_pong(stats, 1000, 5000, 1010);  // rtt 10: offset 5000 - 1005
  EXPECT_DOUBLE_EQ(*stats.clock_offset, 3995.0);
  record_pong(stats, 2000, 9000, 2010);  // equal rtt: nothing
  record_pong(stats, 3000, 9000, 3030);  // larger rtt: nothing
  EXPECT_DOUBLE_EQ(*stats.clock_offset, 3995.0);
  // An rtt of 4 gives an offset of 8000 - (4000 + 2) = 3998.
  record_pong(stats, 4000, 8000, 4004);  // smaller rtt replaces both
  EXPECT_DOUBLE_EQ(stats.min_rtt, 4.0);
  EXPECT_DOUBLE_EQ(*stats.clock_offset, 3998.0);
  // The negative round trip is clamped to 0, so the offset becomes 8000 - 6000 = 2000. That offset
  // is the one receive_latency then uses: 9000 - (10000 - 2000) = 1000.
  record_pong(stats, 6000, 8000, 5000);  // a reply "before" its ping counts as rtt 0
  EXPECT_DOUBLE_EQ(stats.min_rtt, 0.0);
  EXPECT_DOUBLE_EQ(receive_latency(stats, 10'000'000, 9000), 9000 - (10000 - 2000.0));
}

// The only frame is at 300 ms, inside the warmup, so every sample list prints "(no samples)". No
// Pong was recorded, so the clock offset is reported as unknown.
TEST(BenchStats, NoFrameAfterTheWarmupReportsZeros) {
  BenchStats stats(t0);
  record_frame(stats, frame_at(300ms), false);
  stats.end = t0 + 900ms;
  const auto report = bench_report(stats, {1280, 720, proto::ChromaMode::Single420}, false, false);
  const std::string want =
      "  1280x720 Single420: 0 frames in 0.0 s after warmup (0 keyframes, 0 reconfigs)\n"
      "  fps 0.0   0.0 Mbit/s   decode=false   clock offset unknown\n"
      "  interval           (no samples)\n"
      "  gaps over 100 ms   0\n"
      "  latency to recv    (no samples)\n"
      "  latency decoded    (no samples)\n"
      "  decode             (no samples)\n"
      "  frame size         (no samples)\n"
      "RESULT fps=0.0 mbit=0.0 stalls=0\n";
  EXPECT_EQ(report, want);
}

// With the third argument false, no decode time is stored. Both latency lists still receive the
// same value.
TEST(BenchStats, WithoutADecoderLatenciesFillAndDecodeTimesStayEmpty) {
  BenchStats stats(t0);
  auto f = frame_at(1500ms, 2048);
  f.decode_ms = 0.0;
  record_frame(stats, f, false);
  EXPECT_TRUE(stats.decode_times.empty());
  EXPECT_EQ(stats.recv_latencies, stats.decoded_latencies);
  // The row starts with the arrival time, 1500.0 ms after t0, and includes the 2048 bytes, the
  // 5.00 ms latency and the 0.00 ms decode time.
  EXPECT_EQ(csv_row(stats, f), "1500.0,0,0,2048,5.00,0.00\n");
}

}  // namespace
}  // namespace ovrin::probe
