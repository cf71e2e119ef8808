#pragma once
// What stream-bench measures of a live stream: totals and samples after a one-second
// warm-up, a per-second timeline from the start, the link's round trip and the clock
// offset between the two machines, and the report printed at the end.
//
// Both clocks come from the caller: monotonic instants for arrivals, intervals and
// buckets, wall-clock milliseconds for what is compared with the server's timestamps.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-proto/wire_types.hpp>

namespace ovrin::probe {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline constexpr std::chrono::seconds kBenchWarmup{1};
// An interval longer than this (strictly) is a stall.
inline constexpr double kStallMs = 100.0;

// Wall-clock milliseconds since the Unix epoch, rounded down; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_time_ms();

// A monotonic duration in milliseconds.
[[nodiscard]] double duration_ms(MonoClock::duration d);

struct TimelineSecond {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t reconfigs = 0;
};

// What one VideoFrame contributes.
struct FrameSample {
  MonoInstant arrival;
  double latency_ms = 0.0;
  double decode_ms = 0.0;
  bool decoded = false;  // a picture came back, or there is no decoder
  bool keyframe = false;
  std::uint64_t frame_id = 0;
  std::uint64_t bytes = 0;  // main + aux bitstream
};

struct BenchStats {
  explicit BenchStats(MonoInstant s) : start(s), end(s) {}

  MonoInstant start;
  std::optional<MonoInstant> measure_start;
  MonoInstant end;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint32_t reconfigs = 0;
  std::optional<MonoInstant> prev_arrival;
  std::vector<double> intervals;
  std::vector<double> recv_latencies;
  std::vector<double> decoded_latencies;
  std::vector<double> decode_times;
  std::vector<double> frame_sizes;
  std::vector<TimelineSecond> timeline;
  double min_rtt = std::numeric_limits<double>::max();
  std::optional<double> clock_offset;
};

void record_frame(BenchStats& stats, const FrameSample& frame, bool decoder_present);
void record_reconfig(BenchStats& stats, MonoInstant now);
// A Pong for the Ping sent at wall-clock `t`, received at wall-clock `now_ms`.
void record_pong(BenchStats& stats, std::uint64_t t, std::uint64_t server_now_ms, std::uint64_t now_ms);
// The receive latency of a frame captured at the server's `pts_us`, received at `now_ms`.
[[nodiscard]] double receive_latency(const BenchStats& stats, std::uint64_t pts_us, std::uint64_t now_ms);

// "t_ms,frame_id,key,bytes,latency_ms,decode_ms" and one row per frame.
inline constexpr const char* kCsvHeader = "t_ms,frame_id,key,bytes,latency_ms,decode_ms\n";
[[nodiscard]] std::string csv_row(const BenchStats& stats, const FrameSample& frame);

struct StreamShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ovrin::proto::ChromaMode chroma = ovrin::proto::ChromaMode::Dual420;
  bool operator==(const StreamShape&) const = default;
};

// The report, from the frames line to the RESULT line; it takes the samples.
[[nodiscard]] std::string bench_report(BenchStats& stats, const StreamShape& shape, bool decode, bool timeline);
void print_bench_report(BenchStats& stats, const StreamShape& shape, bool decode, bool timeline);

}  // namespace ovrin::probe
