// Virtual input against the stand-in compositor:
//  - key latency: InputCmd::Key handed to the InputHandle -> the stand-in's record of the
//    `key` request (both on CLOCK_MONOTONIC), one key at a time, p50/p99/max over 10,000;
//  - motion throughput: motions sent back to back, until the stand-in recorded the last.
// The stand-in writes and flushes one JSON line per request, so its own cost is included.
//
//   build/bench/input_bench [keys] [motions]

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hypr-input/input_thread.hpp"
#include "hypr-sim/sim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Follows the record file as it grows, line by line.
class RecordTail {
 public:
  explicit RecordTail(const std::string& path) : in_(path), watch_(inotify_init1(IN_CLOEXEC)) {
    inotify_add_watch(watch_, path.c_str(), IN_MODIFY);
  }
  ~RecordTail() { close(watch_); }
  RecordTail(const RecordTail&) = delete;
  RecordTail& operator=(const RecordTail&) = delete;

  // The next complete line, waiting at most 2 s for it.
  std::optional<std::string> next_line() {
    while (true) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      char buffer[1 << 16];
      in_.clear();
      in_.read(buffer, sizeof buffer);
      if (in_.gcount() > 0) {
        pending_.append(buffer, static_cast<std::size_t>(in_.gcount()));
        continue;
      }
      pollfd pfd{watch_, POLLIN, 0};
      if (poll(&pfd, 1, 2000) <= 0) return std::nullopt;
      char events[4096];
      [[maybe_unused]] const auto n = read(watch_, events, sizeof events);
    }
  }

 private:
  std::ifstream in_;
  int watch_;
  std::string pending_;
};

std::int64_t t_ns_of(const std::string& line) {
  const auto at = line.find("\"t_ns\":");
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + 7));
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int motions = argc > 2 ? std::atoi(argv[2]) : 100000;

  auto sim = hypr::sim::SimProcess::start();
  if (!sim) {
    std::fprintf(stderr, "hypr-sim: %s\n", sim.error().c_str());
    return 1;
  }
  auto env = sim->client_env();
  auto input = hypr::input::spawn_input({"DP-1", {}, std::nullopt}, [](auto) {});
  if (!input) {
    std::fprintf(stderr, "spawn_input: %s\n", input.error().text().c_str());
    return 1;
  }
  RecordTail tail(sim->record_path().string());

  // Key latency: one key at a time, press and release alternating, after a warm-up.
  constexpr int kWarmUp = 200;
  std::vector<double> latency_us;
  latency_us.reserve(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys + kWarmUp; ++i) {
    const auto sent = now_ns();
    if (!input->send_key(30, i % 2 == 0)) {
      std::fprintf(stderr, "input thread is gone\n");
      return 1;
    }
    while (true) {
      auto line = tail.next_line();
      if (!line) {
        std::fprintf(stderr, "the stand-in recorded no key within 2 s\n");
        return 1;
      }
      if (line->find("\"request\":\"key\"") == std::string::npos) continue;
      if (i >= kWarmUp) latency_us.push_back(static_cast<double>(t_ns_of(*line) - sent) / 1000.0);
      break;
    }
  }
  std::sort(latency_us.begin(), latency_us.end());
  const auto at = [&](double q) { return latency_us[static_cast<std::size_t>(q * (latency_us.size() - 1))]; };
  fmt::print("key latency over {} keys: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us\n", latency_us.size(), at(0.5),
             at(0.99), latency_us.back());

  // Motion throughput: everything sent at once; done when the last one is recorded.
  const auto started = now_ns();
  for (int i = 0; i < motions; ++i) {
    if (!input->send_motion(i % 1920, (i / 1920) % 1080)) return 1;
  }
  const auto queued = now_ns();
  int seen = 0;
  std::int64_t last = 0;
  while (seen < motions) {
    auto line = tail.next_line();
    if (!line) {
      std::fprintf(stderr, "the stand-in stopped recording after %d motions\n", seen);
      return 1;
    }
    if (line->find("\"request\":\"motion_absolute\"") == std::string::npos) continue;
    ++seen;
    last = t_ns_of(*line);
  }
  const double seconds = static_cast<double>(last - started) / 1e9;
  fmt::print("motion: {} events in {:.3f} s = {:.0f} events/s sustained (queued in {:.3f} s)\n", motions, seconds,
             motions / seconds, static_cast<double>(queued - started) / 1e9);
  return 0;
}
