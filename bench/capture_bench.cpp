// Screen capture from hypr-sim: frames per second and the time from the capture request to
// the ready frame and on to an upright B G R A picture, next to a plain memcpy of the same
// bytes in the same run.
//
//   build/bench/capture_bench [frames]      (default 300)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture_harness.hpp"
#include "hypr-capture/capture.hpp"
#include "hypr-capture/read.hpp"
#include "hypr-sim/sim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Summary of one set of millisecond samples. All three fields stay zero when the set is empty.
struct Stats {
  double p50 = 0;
  double p95 = 0;
  double mean = 0;
};

// The vector is taken by value, so sorting it leaves the caller's samples in their order. p50 is
// the element at size/2, which is the upper of the two middle values for an even count.
Stats stats_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  // The p95 index is size*95/100, clamped to the last element. For 300 samples that is index 285,
  // for 10 samples index 9, and for 1 sample index 0.
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  return s;
}

struct Row {
  int w = 0;
  int h = 0;
  int frames = 0;
  double fps = 0;
  Stats to_ready;
  Stats to_read;
  Stats memcpy_ms;
};

// Starts a simulated compositor with one w×h output and captures it in Shm mode. For each frame it
// times the request up to the Frame event (to_ready) and the event up to the upright picture
// (to_read), then a memcpy of the same byte count. It returns false on the first failure, leaving
// row as it was.
bool run(int w, int h, int frames, Row& row) {
  auto sim = hypr::sim::SimProcess::start({"--output", fmt::format("DP-1,{}x{}", w, h)});
  if (!sim) {
    std::fprintf(stderr, "cannot start hypr-sim: %s\n", sim.error().c_str());
    return false;
  }
  hypr::capture::testing::EventQueue events;
  hypr::capture::CaptureConfig config;
  config.output = "DP-1";
  config.render_node = "/nonexistent/renderD128";
  config.target.display = sim->display_path().string();
  config.cursor = false;
  config.mode = hypr::capture::CaptureMode::Shm;
  auto handle = hypr::capture::start_capture(config, events.callback());
  if (!handle) {
    std::fprintf(stderr, "cannot start capture: %s\n", handle.error().text().c_str());
    return false;
  }
  // Computed in size_t, four bytes per pixel: 1920×1080 gives 8,294,400 bytes and 3840×2160 gives
  // 33,177,600.
  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  std::vector<std::uint8_t> src(bytes, 0x5a);
  std::vector<std::uint8_t> dst(bytes);
  std::vector<double> to_ready;
  std::vector<double> to_read;
  std::vector<double> copies;
  std::uint64_t checksum = 0;

  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    // A refused request ends the run without printing anything.
    if (!handle->request_frame()) return false;
    auto frame = events.next<hypr::capture::CaptureEvent::Frame>(std::chrono::seconds(10));
    if (!frame) {
      std::fprintf(stderr, "no frame %d\n", i);
      return false;
    }
    const auto t1 = Clock::now();
    auto picture = hypr::capture::read_frame_upright(frame->lease);
    const auto t2 = Clock::now();
    if (!picture) {
      std::fprintf(stderr, "read failed: %s\n", picture.error().text().c_str());
      return false;
    }
    // One byte of each picture feeds the checksum, so the upright read has a use. The index cycles
    // through the picture as i grows.
    checksum += picture->data[static_cast<std::size_t>(i) % picture->data.size()];
    // The lease is given back before the next request, so each frame is read and released within
    // its own iteration.
    frame->lease.release_frame();
    to_ready.push_back(Ms(t1 - t0).count());
    to_read.push_back(Ms(t2 - t1).count());

    // Changing one source byte per iteration keeps successive copies from having identical input.
    src[static_cast<std::size_t>(i) % bytes] = static_cast<std::uint8_t>(i);
    const auto c0 = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    const auto c1 = Clock::now();
    checksum += dst[static_cast<std::size_t>(i * 7) % bytes];
    copies.push_back(Ms(c1 - c0).count());
  }
  // This covers the whole loop, memcpy and bookkeeping included, so fps is the rate of complete
  // iterations, not of capture alone.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row = Row{w, h, frames, frames / seconds, stats_of(to_ready), stats_of(to_read), stats_of(copies)};
  if (checksum == 1) std::puts("");  // keeps the copies observable
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The frame count comes from the first argument and is never below 1: a non-numeric argument
  // gives atoi's 0, which becomes 1.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  std::vector<Row> rows;
  // 1080p runs first, then 2160p. If either size fails, the program returns 1 and the table is
  // never printed.
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    Row row;
    if (!run(w, h, frames, row)) return 1;
    rows.push_back(row);
  }
  std::printf("%-10s %6s %7s | %-19s | %-19s | %-19s | %s\n", "size", "frames", "fps", "capture->ready ms",
              "ready->upright ms", "memcpy ms", "upright/memcpy");
  std::printf("%-10s %6s %7s | %-19s | %-19s | %-19s |\n", "", "", "", "p50    p95   mean", "p50    p95   mean",
              "p50    p95   mean");
  for (const auto& r : rows) {
    // The last column is the mean ready→upright time divided by the mean memcpy time for the same
    // bytes.
    std::printf("%-10s %6d %7.1f | %5.2f %6.2f %6.2f | %5.2f %6.2f %6.2f | %5.2f %6.2f %6.2f | %.2f\n",
                fmt::format("{}x{}", r.w, r.h).c_str(), r.frames, r.fps, r.to_ready.p50, r.to_ready.p95,
                r.to_ready.mean, r.to_read.p50, r.to_read.p95, r.to_read.mean, r.memcpy_ms.p50, r.memcpy_ms.p95,
                r.memcpy_ms.mean, r.to_read.mean / r.memcpy_ms.mean);
  }
  return 0;
}
