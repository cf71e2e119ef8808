// A server that misbehaves on purpose cannot hurt the client: it cannot make it grow
// without bound, have it make a file tree it cannot remove, flood its log, or forge lines
// in what it prints.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <ovrin-clipboard/engine.hpp>
#include <ovrin-clipboard/file_list.hpp>
#include <ovrin-clipboard/window.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-log/rate_limit.hpp>

#include "attempt.hpp"
#include "clipboard_support.hpp"
#include "driver_run.hpp"
#include "scripts.hpp"

namespace ovrin::net::testing {
namespace {

using clipboard::testing::TempDir;
using proto::ServerMsg;

std::size_t count_lines(const std::string& text, std::string_view containing) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(containing, at)) != std::string::npos; at += containing.size()) ++n;
  return n;
}

// The largest this process has been, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(HostileServer, OneThatStopsReadingEndsTheSessionInsteadOfGrowingIt) {
  // Each offer of a thousand long file names is half a megabyte for a server that reads
  // none of it. (What the client serves is bounded on its own, below this limit.)
  std::vector<proto::ClipboardFile> files;
  for (std::uint64_t i = 0; i < 1000; ++i) files.push_back({fmt::format("{:0>500}", i), 1, false});
  const std::vector<std::string> paths(files.size(), "/nonexistent");
  auto server = serve({kWaitHello, ack(), config(), step::StopReading{}, step::Hold{}});
  const auto peak_before = peak_resident_bytes();
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  for (std::uint64_t token = 1; token <= 200; ++token) attempt.send(UiCommand::LocalOffer{{}, files, paths, token});
  auto end = attempt.until_terminal(15s);
  ASSERT_TRUE(end) << "the session kept going";
  const std::string text = describe(*end);
  EXPECT_TRUE(text.starts_with("ConnectionFailed: server stopped reading: ")) << text;
  // What waited was dropped with the session: about the limit, once.
  EXPECT_LT(peak_resident_bytes() - peak_before, std::size_t{512} << 20);
  server->release();
}

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::error_code error;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++n;
  }
  return n;
}

// The most descriptors this process had open at once, looked at every millisecond until `stop`.
class DescriptorPeak {
 public:
  DescriptorPeak() : sampler_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), open_descriptors());
      std::this_thread::sleep_for(1ms);
    }
  }) {}
  ~DescriptorPeak() { (void)stop(); }
  DescriptorPeak(const DescriptorPeak&) = delete;
  DescriptorPeak& operator=(const DescriptorPeak&) = delete;

  std::size_t stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> peak_ = 0;
  std::thread sampler_;
};

// This process's soft descriptor limit lowered to `cap` for a while, as a desktop
// session's default would have it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t cap) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = std::min(saved_.rlim_cur, cap);
    ::setrlimit(RLIMIT_NOFILE, &capped);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Polls: a wait would look through every record again at each one that arrives.
bool recorded(const FakeServer& server, std::string_view type, std::size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!server.wait_for(type, count, 0ms)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Each request for a file that the server never acknowledges would hold the file open for
// 30 s, and the client process hosts every tab: past a bound of a few dozen they are refused,
// and another tab still connects and talks.
TEST(HostileServer, ThousandsOfUnacknowledgedFileRequestsHoldFewDescriptors) {
  const DescriptorLimit limit(256);
  TempDir dir;
  const auto file = dir.path() / "f.bin";
  // More than the chunks in flight: every transfer waits for an acknowledgement.
  const std::uint64_t size = (clipboard::MAX_CHUNKS_IN_FLIGHT + 1) * clipboard::MAX_CHUNK_LEN;
  std::ofstream(file, std::ios::binary) << std::string(size, 'f');
  const std::size_t requests = 2000;
  std::vector<Step> steps{kWaitHello, ack(), config(), step::WaitFor{"ClipboardOffer"}};
  for (std::uint32_t id = 2; id <= 2 * requests; id += 2) {
    steps.push_back(send(proto::ClipboardRequest{id, 1, proto::ClipboardItem::File{0}}));
  }
  steps.push_back(step::Hold{});
  auto hostile = serve(std::move(steps));
  auto other = serve({kWaitHello, ack(), config(), send(ServerMsg::Ping{9}), step::WaitFor{"Pong"}, step::Hold{}});
  const std::size_t before = open_descriptors();
  DescriptorPeak peak;

  Attempt attempt(tcp(*hostile));
  ASSERT_TRUE(attempt.connected());
  attempt.send(UiCommand::LocalOffer{{}, {{"f.bin", size, false}}, {file.string()}, 1});
  EXPECT_TRUE(recorded(*hostile, "ClipboardAbort", requests - clipboard::MAX_SERVING_TRANSFERS, 60s))
      << "every request past the bound is refused";
  Attempt next_tab(tcp(*other));
  EXPECT_TRUE(next_tab.connected());
  EXPECT_TRUE(other->wait_for("Pong")) << "the other tab answers";
  // Served transfers, the two connections and the runtime's own; nowhere near the requests.
  EXPECT_LT(peak.stop() - before, clipboard::MAX_SERVING_TRANSFERS + 32);
  EXPECT_TRUE(hostile->wait_for("ClipboardData")) << "the requests within the bound are served";
  hostile->release();
  other->release();
}

// An entry as deep as the path budget allows would make the spool a tree no walk with a
// descriptor per level could remove: the paste is refused before anything is made.
TEST(HostileServer, AFileListTooDeepForATreeIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  ::setenv("OVRIN_CLIPBOARD_DIR", dir.path().c_str(), 1);
  std::string deep = "a";
  for (int i = 1; i < 100000; ++i) deep += "/a";
  auto server = serve({kWaitHello, ack(), config(),
                       send(proto::ClipboardOffer{5, {}, {{deep, 1, false}}, std::nullopt}), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  std::optional<UiEvent> event;
  while ((event = attempt.next_event()) && !std::holds_alternative<UiEvent::RemoteOffer>(*event)) {
  }
  ASSERT_TRUE(event) << "no offer reached the window";
  auto channel = std::make_shared<ChunkChannel>();
  auto status = std::make_shared<PasteStatus>();
  attempt.send(UiCommand::Paste{"text/uri-list", 5, std::make_shared<ClipboardChunkSink>(
                                                         channel, ClipboardChunkSink::End::Producer), status});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!status->get() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(status->get()) << "the paste never ended";
  ASSERT_TRUE(*status->get());
  // The 200 KB path is quoted by its start, for the panel and the log to show.
  EXPECT_EQ(**status->get(),
            "io: unsafe or duplicate path " + deep.substr(0, clipboard::MAX_SHOWN_PATH_BYTES) + "\xE2\x80\xA6");
  EXPECT_FALSE(channel->try_pop()) << "the application was handed something";
  EXPECT_TRUE(server->records().size() == 1) << "a file was requested";
  for (const auto& spool : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(std::filesystem::exists(spool.path() / "a")) << spool.path();
  }
  ::unsetenv("OVRIN_CLIPBOARD_DIR");
}

// A garbled picture in every frame: each one is refused, and the log says so a few times.
TEST(HostileServer, AFloodOfGarbageFramesLeavesTheLogSmall) {
  ovrin::log::init(*ovrin::log::parse_filter("warn"), false);
  std::vector<std::uint8_t> garbage(2000, 0xA5);
  for (std::size_t i = 0; i < 8; ++i) garbage[i] = std::array<std::uint8_t, 8>{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}[i];
  const std::uint64_t frames = 20000;
  auto server = serve({kWaitHello, ack(), config(320, 240),
                       step::Flood{step::Send{ServerMsg::VideoFrame{1, 0, true, {}, 2000, 0}, garbage}, frames},
                       send(ServerMsg::Ping{9}), step::WaitFor{"Pong"}, step::Close{}});
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  const auto end = attempt.until_terminal(120s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "Disconnected");
  EXPECT_EQ(server->records().size(), 1 + 2 * frames + 1) << "every frame was acknowledged and a keyframe asked for";
  const auto lines = count_lines(log, "\n");
  EXPECT_GE(count_lines(log, "decode error; requesting keyframe"), ovrin::log::RateLimit::kBurst) << log;
  EXPECT_LE(lines, ovrin::log::RateLimit::kBurst + static_cast<std::size_t>(seconds) + 2) << log;
}

// What the server wrote into a text shows escaped in the driver's lines and log: it can
// neither add a line of its own nor reach the terminal with a control sequence.
TEST(HostileServer, ItsTextsReachTheDriversOutputEscaped) {
  auto server = serve({kWaitHello, ack(), config(320, 240),
                       send(ServerMsg::Error{257, "bye\nConnected fake 1x1\x1b[2J\r", std::nullopt})});
  const auto run = run_driver("NO_COLOR=1 OVRIN_LOG=info",
                              "--video cpu --connect 127.0.0.1:" + std::to_string(server->port()));
  EXPECT_NE(run.out.find("\nEndedByHost bye\\nConnected fake 1x1\\u{1b}[2J\\r\n"), std::string::npos) << run.out;
  for (const auto& written : {run.out, run.err}) {
    EXPECT_EQ(written.find("\nConnected fake"), std::string::npos) << written;
    EXPECT_EQ(written.find_first_of("\x1b\r"), std::string::npos) << written;
  }
  EXPECT_NE(run.status, 0);
}

}  // namespace
}  // namespace ovrin::net::testing
