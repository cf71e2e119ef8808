/*
 * Accumulates stream-bench measurements into a BenchStats and turns them into the final report.
 * record_frame feeds two things: the per-second timeline, counted from stats.start, and the totals
 * and sample vectors kept only after the warm-up. record_pong keeps the clock offset of the lowest
 * round trip seen, and receive_latency uses that offset to place server timestamps on the local
 * wall clock. bench_report moves the sample vectors into percentiles_line and reads stats.end, so
 * the caller sets end before the one call that matters.
 */
#include "bench_stats.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "message_text.hpp"
#include "pictures.hpp"

namespace ovrin::probe {
namespace {

// The bucket index is the whole number of seconds since start, truncated. An arrival 2.7 s in
// lands in bucket 2. The vector grows with empty buckets, so seconds with no frames still print as
// zero rows.
TimelineSecond& timeline_second(BenchStats& stats, MonoInstant at) {
  const auto sec = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(at - stats.start).count());
  if (stats.timeline.size() <= sec) stats.timeline.resize(sec + 1);
  return stats.timeline[sec];
}

}  // namespace

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A count below zero, a clock set before the epoch, maps to 0 instead of wrapping in the
  // unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

double duration_ms(MonoClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every frame is counted in its timeline second. Only frames at least kBenchWarmup after start
// reach the totals and sample vectors. Frame sizes are kept in KiB, so 51200 bytes becomes 50.0.
void record_frame(BenchStats& stats, const FrameSample& frame, bool decoder_present) {
  auto& second = timeline_second(stats, frame.arrival);
  second.frames += 1;
  second.bytes += frame.bytes;
  if (frame.keyframe) second.keyframes += 1;

  if (frame.arrival - stats.start >= kBenchWarmup) {
    // measure_start is set by the first frame past the warm-up and is never moved again. It is the
    // start of the report's elapsed time.
    if (!stats.measure_start) stats.measure_start = frame.arrival;
    stats.frames += 1;
    if (frame.keyframe) stats.keyframes += 1;
    stats.bytes += frame.bytes;
    stats.frame_sizes.push_back(static_cast<double>(frame.bytes) / 1024.0);
    // prev_arrival is also updated during the warm-up, so the first measured interval runs from
    // the last warm-up frame.
    if (stats.prev_arrival) stats.intervals.push_back(duration_ms(frame.arrival - *stats.prev_arrival));
    if (frame.decoded) {
      stats.recv_latencies.push_back(frame.latency_ms);
      // Decoded latency is the receive latency plus the decode time, so both samples share one
      // clock.
      stats.decoded_latencies.push_back(frame.latency_ms + frame.decode_ms);
      // Without a decoder, decoded is still true and decode_ms holds no real decode, so decode
      // times are kept only when a decoder exists.
      if (decoder_present) stats.decode_times.push_back(frame.decode_ms);
    }
  }
  stats.prev_arrival = frame.arrival;
}

void record_reconfig(BenchStats& stats, MonoInstant now) {
  stats.reconfigs += 1;
  timeline_second(stats, now).reconfigs += 1;
}

void record_pong(BenchStats& stats, std::uint64_t t, std::uint64_t server_now_ms, std::uint64_t now_ms) {
  // The round trip is local now minus the send time, clamped to 0 if the wall clock stepped back.
  // Only a new minimum replaces the offset, which takes the server's stamp as falling halfway
  // through the trip. Sent at 1000, back at 1040, server said 1520: rtt 40, offset 1520 - 1020 =
  // 500 ms.
  const double rtt = now_ms >= t ? static_cast<double>(now_ms - t) : 0.0;
  if (rtt < stats.min_rtt) {
    stats.min_rtt = rtt;
    stats.clock_offset = static_cast<double>(server_now_ms) - (static_cast<double>(t) + rtt * 0.5);
  }
}

double receive_latency(const BenchStats& stats, std::uint64_t pts_us, std::uint64_t now_ms) {
  const double offset = stats.clock_offset.value_or(0.0);
  // pts is server-clock microseconds; dividing by 1000 and subtracting the offset moves it onto
  // the local wall clock in milliseconds. With offset 500, pts 1520000 and now 1030, the latency
  // is 1030 - (1520 - 500) = 10 ms. Before any pong, the offset is taken as 0.
  return static_cast<double>(now_ms) - (static_cast<double>(pts_us) / 1000.0 - offset);
}

std::string csv_row(const BenchStats& stats, const FrameSample& frame) {
  return fmt::format("{:.1f},{},{},{},{:.2f},{:.2f}\n", duration_ms(frame.arrival - stats.start), frame.frame_id,
                     frame.keyframe ? 1 : 0, frame.bytes, frame.latency_ms, frame.decode_ms);
}

std::string bench_report(BenchStats& stats, const StreamShape& shape, bool decode, bool timeline) {
  // Elapsed runs from the first measured frame to stats.end and is floored at 1 ms, so the rates
  // below never divide by zero. With no measured frame it is 0.001 and fps comes out 0.
  const double elapsed =
      stats.measure_start ? std::max(std::chrono::duration<double>(stats.end - *stats.measure_start).count(), 0.001)
                          : 0.001;
  const double fps = static_cast<double>(stats.frames) / elapsed;
  const double mbit = static_cast<double>(stats.bytes) * 8.0 / 1000000.0 / elapsed;
  std::string out = fmt::format("  {}x{} {}: {} frames in {:.1f} s after warmup ({} keyframes, {} reconfigs)\n",
                                shape.width, shape.height, chroma_name(shape.chroma), stats.frames, elapsed,
                                stats.keyframes, stats.reconfigs);
  const std::string clock = stats.clock_offset
                                ? fmt::format("{:.0f} ms (ping rtt {:.0f} ms)", *stats.clock_offset, stats.min_rtt)
                                : std::string("unknown");
  out += fmt::format("  fps {:.1f}   {:.1f} Mbit/s   decode={}   clock offset {}\n", fps, mbit, decode, clock);
  // Stalls are counted before intervals is moved into percentiles_line on the next line. Counting
  // afterwards would read a moved-from vector.
  const auto stalls = std::count_if(stats.intervals.begin(), stats.intervals.end(), [](double v) { return v > kStallMs; });
  out += percentiles_line("interval", "ms", std::move(stats.intervals));
  out += fmt::format("  {:<18} {}\n", "gaps over 100 ms", stalls);
  out += percentiles_line("latency to recv", "ms", std::move(stats.recv_latencies));
  out += percentiles_line("latency decoded", "ms", std::move(stats.decoded_latencies));
  out += percentiles_line("decode", "ms", std::move(stats.decode_times));
  out += percentiles_line("frame size", "KiB", std::move(stats.frame_sizes));
  if (timeline) {
    out += "  timeline (per second): fps  kbit/s  keyframes  reconfigs\n";
    for (std::size_t i = 0; i < stats.timeline.size(); ++i) {
      const auto& s = stats.timeline[i];
      // Each bucket spans one second, so kbit/s is bytes times 8 over 1000: 250000 bytes gives
      // 2000.
      out += fmt::format("    t={:<3} {:>4} {:>8.0f} {:>6} {:>6}\n", i, s.frames,
                         static_cast<double>(s.bytes) * 8.0 / 1000.0, s.keyframes, s.reconfigs);
    }
  }
  // The report ends with fps, Mbit/s and the stall count in key=value form on one line.
  out += fmt::format("RESULT fps={:.1f} mbit={:.1f} stalls={}\n", fps, mbit, stalls);
  return out;
}

void print_bench_report(BenchStats& stats, const StreamShape& shape, bool decode, bool timeline) {
  fmt::print(stdout, "{}", bench_report(stats, shape, decode, timeline));
  // Flushes so the report leaves the stdio buffer now, not at exit.
  std::fflush(stdout);
}

}  // namespace ovrin::probe
