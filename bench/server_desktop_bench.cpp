// The server's desktop services against hypr-sim, through the real ovrin-server program:
//
//   server_desktop_bench [--rounds N] [--size-mib N] [--dir D] [--picture NAME] [--output WxH]
//                        [--keys N] [--server PATH] [--only keys|paste]
//
// Prints the medians of N rounds of Hello -> first StreamConfig for a mirrored and for a
// headless session (interleaved, so both see the same machine load); Resize -> new
// StreamConfig on a headless output; then N key presses (default 400) during a Dual420
// stream: from the client's send to the compositor's record of the key (the road through
// the server's reader, its session loop and its input thread), p50/p99/max, one key at a
// time at random moments of the stream; then a client file of N MiB (default 1024, made in
// D, default /dev/shm, where the server's spool also goes) pasted on the remote desktop as
// a file list: MiB/s, and the client's frame rate and frame-interval p95 during the paste
// next to the same span just before it. Compare the MiB/s with clipboard_bench's tmpfs
// figure. The stand-in shows NAME (default desktop) on an output of WxH (default
// 1920x1080). PATH runs another build's server (for before and after figures side by
// side); --only runs one of the last two parts.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <hypr-sim/sim_process.hpp>

#include "clipboard_peer.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ovrin::server::testing;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
namespace fs = std::filesystem;
namespace proto = ovrin::proto;

// The directory of the run's files, removed on every way out.
fs::path g_work;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "server_desktop_bench: %s\n", why.c_str());
  std::error_code ignored;
  if (!g_work.empty()) fs::remove_all(g_work, ignored);
  std::exit(1);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

using Running = ovrin::server::testing::ListeningServer;

// The server program measured.
std::string g_server = server_path();

Running start_server(const hypr::sim::SimProcess& sim, std::vector<std::string> args, int round) {
  auto served = ovrin::server::testing::start_listening(
      std::move(args), sim.runtime_dir() / fmt::format("server-{}.log", round), g_server);
  if (!served) fail(served.error());
  return std::move(*served);
}

// Hello to the first StreamConfig, in milliseconds.
double open_stream(Running& r, proto::ClientMsg::Hello hello = good_hello()) {
  const auto start = Clock::now();
  if (!r.client.send(hello)) fail("cannot send Hello");
  if (!r.client.recv_until<proto::ServerMsg::StreamConfig>(60s)) fail("no StreamConfig: " + r.server.log());
  return Ms(Clock::now() - start).count();
}

void end_session(Running& r) {
  (void)r.client.send(proto::ClientMsg::Goodbye{});
  if (!r.server.wait_exit(30s)) fail("the server did not end");
}

void setup_times(const hypr::sim::SimProcess& sim, int rounds) {
  std::vector<double> mirrored, headless;
  for (int i = 0; i < rounds; ++i) {
    for (const bool is_headless : {false, true}) {
      auto r = start_server(sim, is_headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{},
                            i * 2 + (is_headless ? 1 : 0));
      (is_headless ? headless : mirrored).push_back(open_stream(r));
      end_session(r);
    }
  }
  const double m = percentile(mirrored, 0.5);
  const double h = percentile(headless, 0.5);
  fmt::print("set-up (Hello -> StreamConfig), median of {}: mirrored {:.1f} ms, headless {:.1f} ms (+{:.1f} ms)\n",
             rounds, m, h, h - m);
}

void resize_times(const hypr::sim::SimProcess& sim, int rounds) {
  auto r = start_server(sim, {"--headless"}, 1000);
  (void)open_stream(r);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const bool wide = i % 2 == 0;
    if (!r.client.send(proto::ClientMsg::Resize{wide ? 1600u : 1280u, wide ? 900u : 720u, 1.0F})) fail("Resize");
    if (!r.client.recv_until<proto::ServerMsg::StreamConfig>(60s)) fail("no StreamConfig after Resize");
    times.push_back(Ms(Clock::now() - start).count());
  }
  end_session(r);
  fmt::print("Resize -> StreamConfig on a headless output, {} resizes: median {:.1f} ms, max {:.1f} ms\n", rounds,
             percentile(times, 0.5), percentile(times, 1.0));
}

// Follows the stand-in's record from a byte offset on. Reads only what was added since its
// last look: the record grows with every captured frame, and parsing all of it every few
// milliseconds would take a core away from the programs being measured.
class RecordReader {
 public:
  RecordReader(const fs::path& record, std::uintmax_t from) : in_(record, std::ios::binary) {
    in_.seekg(static_cast<std::streamoff>(from));
  }

  // The next whole line holding `needle`, waiting for it until `timeout` has passed.
  std::optional<std::string> next_line_with(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < deadline) {
      const auto at = in_.tellg();
      if (std::getline(in_, line) && !in_.eof()) {
        if (line.find(needle) != std::string::npos) return line;
        continue;
      }
      // A partial last line is read again once it is complete.
      in_.clear();
      in_.seekg(at);
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  std::ifstream in_;
};

// When the stand-in recorded a request (CLOCK_MONOTONIC, the steady clock's own), in ns.
std::int64_t recorded_ns(const std::string& line) {
  const auto at = line.find("\"t_ns\":");
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + 7));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU seconds used so far by a process, or by one of its threads, from /proc.
double cpu_seconds(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command name (which may hold spaces): state, then 10 fields, utime, stime.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) fields >> field;
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The server's CPU time: the whole process, and its session thread (the main thread).
struct ServerCpu {
  double process;
  double session;
};
ServerCpu server_cpu(pid_t pid) {
  const fs::path proc = fmt::format("/proc/{}", pid);
  return ServerCpu{cpu_seconds(proc / "stat"), cpu_seconds(proc / "task" / std::to_string(pid) / "stat")};
}

std::vector<double> intervals_between(const std::vector<Clock::time_point>& frames, Clock::time_point from,
                                      Clock::time_point to) {
  std::vector<double> out;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i - 1] >= from && frames[i] <= to) out.push_back(Ms(frames[i] - frames[i - 1]).count());
  }
  return out;
}

// Key presses during a Dual420 stream of the output, one at a time at random moments:
// from the client's send to the stand-in's record of the key.
void key_latency(hypr::sim::SimProcess& sim, int keys) {
  auto r = start_server(sim, {}, 3000);
  (void)open_stream(r, good_hello({proto::ChromaMode::Dual420}));
  auto peer = ClipboardPeer::start(std::move(r.client));
  std::this_thread::sleep_for(2s);  // the stream's rate and frame rate settle
  RecordReader record(sim.record_path(), fs::file_size(sim.record_path()));
  std::mt19937 rng(36);
  std::uniform_int_distribution<int> gap_us(0, 40000);
  std::vector<double> latency_ms;
  const auto frames_before = peer->frame_times().size();
  const auto start = Clock::now();
  for (int i = 0; i < keys; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
    const auto sent = now_ns();
    peer->send(proto::ClientMsg::Key{30, i % 2 == 0});
    const auto line = record.next_line_with(R"("request":"key")", 10s);
    if (!line) fail("a key did not reach the compositor");
    latency_ms.push_back(static_cast<double>(recorded_ns(*line) - sent) / 1e6);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto frames = peer->frame_times().size() - frames_before;
  fmt::print("key press to the compositor during a Dual420 stream, {} keys at {:.1f} fps: p50 {:.2f} ms, "
             "p99 {:.2f} ms, max {:.2f} ms\n",
             keys, static_cast<double>(frames) / seconds, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
             percentile(latency_ms, 1.0));
  peer.reset();
  (void)r.server.wait_exit(30s);
}

void paste_file(hypr::sim::SimProcess& sim, hypr::sim::ScopedEnv& env, const fs::path& dir, std::uint64_t size_mib) {
  const fs::path source = dir / "client-file";
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4096);
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t i = 0; i < size_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  env.set("OVRIN_CLIPBOARD_DIR", (dir / "spool").string());
  auto r = start_server(sim, {}, 2000);
  (void)open_stream(r);
  auto peer = ClipboardPeer::start(std::move(r.client));
  const std::uint64_t bytes = size_mib << 20;
  peer->offer({1, {"text/uri-list"}, {{"client-file", bytes, false}}, std::nullopt},
              OfferSources{.files = {{0, source}}});
  const auto before = sim.requests("ext_data_control_device_v1", "set_selection").size();
  (void)sim.wait_for_requests("ext_data_control_device_v1", "set_selection", before + 1, 60000ms);
  std::this_thread::sleep_for(3s);  // the stream without a paste, to compare with

  const auto record_size = fs::file_size(sim.record_path());
  const ServerCpu cpu_before = server_cpu(r.server.pid());
  const auto start = Clock::now();
  if (auto reply = sim.control("paste text/uri-list"); !reply || reply->rfind("ok", 0) != 0) fail("paste refused");
  if (!RecordReader(sim.record_path(), record_size).next_line_with(R"("request":"pasted")", 600000ms)) {
    fail("the paste did not end");
  }
  const auto end = Clock::now();
  const ServerCpu cpu_after = server_cpu(r.server.pid());
  const double seconds = std::chrono::duration<double>(end - start).count();
  const auto frames = peer->frame_times();
  const auto during = intervals_between(frames, start, end);
  const auto before_paste = intervals_between(frames, start - (end - start), start);
  const auto fps = [](const std::vector<double>& intervals) {
    double total_ms = 0;
    for (const double ms : intervals) total_ms += ms;
    return total_ms > 0 ? static_cast<double>(intervals.size()) * 1000.0 / total_ms : 0.0;
  };
  fmt::print("client file of {} MiB pasted through the server: {:.2f} s, {:.0f} MiB/s\n", size_mib, seconds,
             static_cast<double>(size_mib) / seconds);
  fmt::print("frame interval p95: {:.1f} ms during the paste ({} frames), {:.1f} ms before it ({} frames)\n",
             percentile(during, 0.95), during.size(), percentile(before_paste, 0.95), before_paste.size());
  fmt::print("frame rate: {:.1f} fps during the paste, {:.1f} fps before it ({:.0f} %)\n", fps(during),
             fps(before_paste), fps(before_paste) > 0 ? 100.0 * fps(during) / fps(before_paste) : 0.0);
  fmt::print("server CPU during the paste: {:.2f} s in all, {:.2f} s on the session's thread\n",
             cpu_after.process - cpu_before.process, cpu_after.session - cpu_before.session);
  peer.reset();
  (void)r.server.wait_exit(30s);
  std::error_code ignored;
  fs::remove(source, ignored);
  fs::remove_all(dir / "spool", ignored);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint64_t size_mib = 1024;
  fs::path dir = "/dev/shm";
  std::string picture = "desktop";
  std::string output = "1920x1080";
  int keys = 400;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (option == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    if (option == "--dir") dir = argv[i + 1];
    if (option == "--picture") picture = argv[i + 1];
    if (option == "--output") output = argv[i + 1];
    if (option == "--keys") keys = std::stoi(argv[i + 1]);
    if (option == "--server") g_server = argv[i + 1];
    if (option == "--only") only = argv[i + 1];
  }
  auto sim = hypr::sim::SimProcess::start({"--output", "DP-1," + output + "@60", "--capture-picture", picture});
  if (!sim) fail(sim.error());
  auto env = sim->client_env();
  env.set("OVRIN_LOG", "info").set("NO_COLOR", "1").set("OVRIN_RENDER_NODE", "/nonexistent/renderD128");
  g_work = dir / fmt::format("ovrin-desktop-bench-{}", ::getpid());
  const fs::path& work = g_work;
  fs::create_directories(work);
  if (only.empty()) {
    setup_times(*sim, rounds);
    resize_times(*sim, rounds * 2);
  }
  if (only.empty() || only == "keys") key_latency(*sim, keys);
  if (only.empty() || only == "paste") paste_file(*sim, env, work, size_mib);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
