// A file list pasted by ovrin-probe (serve-test with OVRIN_RECV_CLIP_DIR) from hypr-sim's
// clipboard through the real ovrin-server:
//
//   probe_receive_bench [--dir D] [SIZE_MIB...]      (default: 64 1024, D: /dev/shm)
//
// For each size: one file of that many MiB named by the stand-in's selection, received
// into a directory on the same filesystem; prints MiB/s (from the server's offer line to
// "CLIP-RECV-FILES") and the probe's peak RSS. Compare the MiB/s with clipboard_bench's
// tmpfs figure, and the peak RSS across sizes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <hypr-sim/sim_process.hpp>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The directory of the run's files, removed on every way out.
fs::path g_work;

// Prints the reason on stderr, removes the work directory if main has already set it, and exits
// with status 1. Errors from the removal are ignored, so a half-removed directory never hides the
// first message.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "probe_receive_bench: %s\n", why.c_str());
  std::error_code ignored;
  if (!g_work.empty()) fs::remove_all(g_work, ignored);
  std::exit(1);
}

// Returns the peak resident set size of `pid` in KiB, read from the VmHWM line of
// /proc/PID/status. It returns 0 when the file cannot be read (the process is gone) or the line is
// missing, so the sampler's running max keeps the last real value.
long peak_rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the spaces after "VmHWM:" and stops at the " kB" unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void run(const hypr::sim::SimProcess& sim, const fs::path& dir, std::uint64_t size_mib) {
  const fs::path source = dir / "offered";
  fs::create_directories(source);
  {
    // The 1 MiB block varies byte by byte (byte i = i*131 + i/4096, truncated to char), so the
    // file is not one repeated byte. Writing it size_mib times gives exactly size_mib << 20 bytes,
    // which the size check after the transfer relies on.
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4096);
    std::ofstream out(source / "big", std::ios::binary);
    for (std::uint64_t i = 0; i < size_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::ofstream(dir / "list", std::ios::binary) << "file://" << (source / "big").string() << "\r\n";
  if (sim.control("receive-data text/uri-list " + (dir / "list").string()) != "ok") fail("receive-data");
  if (sim.control("selection text/uri-list") != "ok") fail("selection");
  const fs::path received = dir / "received";

  // Listening on port 0 lets the kernel pick a free port, which listen_port reads back from the
  // server's listening line. Each size gets its own server and its own log file in `dir`.
  auto server = ovrin::server::testing::ServerProcess::start({"--listen", "127.0.0.1:0"},
                                                                dir / fmt::format("server-{}.log", size_mib));
  if (!server) fail(server.error());
  const auto port = server->listen_port();
  if (!port) fail("no listening line: " + server->log());

  // The probe's stdout goes into this pipe. O_CLOEXEC keeps both ends from leaking into exec'd
  // programs; dup2 gives the child a descriptor 1 without that flag, so only its stdout survives
  // the exec.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  const std::string connect = fmt::format("127.0.0.1:{}", *port);
  const pid_t pid = ::fork();
  // In the child: redirect stdout, set the receive directory, and exec the probe. _exit(127) is
  // reached only if exec fails, and it skips the parent's exit handlers. `--frames 100000` keeps
  // the probe running until the parent kills it.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("OVRIN_RECV_CLIP_DIR", received.c_str(), 1);
    ::execl(OVRIN_PROBE_PATH, "ovrin-probe", "--video", "cpu", "serve-test", "--frames", "100000", "--connect",
            connect.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Shared with the sampler thread, hence atomic.
  std::atomic<long> peak{0};
  std::atomic<bool> done{false};
  // Samples every 5 ms. VmHWM is itself a high-water mark, so polling cannot miss a peak while the
  // process lives. The max keeps a 0 read after the probe exits from lowering the figure.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), peak_rss_kib(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  // Lines longer than 4095 bytes arrive in pieces. Only a piece that begins with one of the two
  // prefixes counts.
  FILE* lines = ::fdopen(out[0], "r");
  char buffer[4096];
  std::optional<Clock::time_point> offered;
  std::optional<Clock::time_point> finished;
  while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
    const std::string line(buffer);
    // The clock starts at the first offer line rather than at fork, so probe start-up and
    // connection set-up stay out of the MiB/s.
    if (!offered && line.rfind("  server offers ", 0) == 0) offered = Clock::now();
    if (line.rfind("CLIP-RECV-FILES: ", 0) == 0) {
      finished = Clock::now();
      break;
    }
  }
  // One last sample before stopping the sampler, in case the peak came in the final 5 ms.
  peak = std::max(peak.load(), peak_rss_kib(pid));
  done = true;
  sampler.join();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Also closes out[0], which fdopen took over.
  std::fclose(lines);
  // If the probe exits before both lines appear, fgets hits EOF and one of the two times stays
  // empty.
  if (!offered || !finished) fail("the probe did not receive the list:\n" + server->log());
  if (fs::file_size(received / "big") != size_mib << 20) fail("the received file has the wrong size");
  // For example, 1024 MiB received in 2.0 s prints 512 MiB/s.
  const double seconds = std::chrono::duration<double>(*finished - *offered).count();
  fmt::print("{} MiB received by the probe through the server: {:.2f} s, {:.0f} MiB/s, probe peak RSS {} KiB\n",
             size_mib, seconds, static_cast<double>(size_mib) / seconds, peak.load());
  // Removes only this size's source and received trees. The list file and the server log stay
  // until main removes the work directory.
  std::error_code ignored;
  fs::remove_all(source, ignored);
  fs::remove_all(received, ignored);
}

}  // namespace

// `--dir D` sets where the work directory goes, and every other argument is read as a size in MiB.
// stoull throws on a non-number, and a trailing --dir with no value is treated as a size.
int main(int argc, char** argv) {
  fs::path dir = "/dev/shm";
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      sizes.push_back(std::stoull(arg));
    }
  }
  if (sizes.empty()) sizes = {64, 1024};
  auto sim = hypr::sim::SimProcess::start({"--output", "DP-1,1280x720@60", "--capture-picture", "desktop"});
  if (!sim) fail(sim.error());
  auto env = sim->client_env();
  env.set("OVRIN_LOG", "info").set("NO_COLOR", "1").set("OVRIN_RENDER_NODE", "/nonexistent/renderD128");
  // The pid in the name keeps runs that share `dir` apart. g_work is set before the directory is
  // created, so any later fail removes it.
  g_work = dir / fmt::format("ovrin-probe-receive-{}", ::getpid());
  const fs::path& work = g_work;
  fs::create_directories(work);
  for (const auto size : sizes) run(*sim, work, size);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
