// serve-test and stream-bench against a scripted server, for what a real server does not
// produce on demand: a Ping around the first StreamConfig, a reconfiguration that changes
// nothing, and server clipboards with given contents.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fake-server/fake_server.hpp>
#include <hypr-sim/sim_process.hpp>

#include "probe_runner.hpp"

namespace ovrin::probe::testing {
namespace {

namespace fs = std::filesystem;
namespace proto = ovrin::proto;
using ovrin::testing::FakeServer;
using ovrin::testing::Script;
using proto::ClientMsg;
using proto::ServerMsg;

class StreamOnFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = hypr::sim::TempDir::create("probe-fake");
    ASSERT_TRUE(tmp) << tmp.error();
    tmp_.emplace(std::move(*tmp));
    env_.unset("OVRIN_VIDEO");
    for (const char* name : {"OVRIN_SEND_CLIP", "OVRIN_SEND_CLIP_FILE", "OVRIN_SEND_CLIP_FILES",
                             "OVRIN_SEND_KEYMAP_OPTIONS", "OVRIN_SEND_KEYMAP_SWITCH", "OVRIN_RECV_CLIP_FILE",
                             "OVRIN_RECV_CLIP_DIR"}) {
      env_.unset(name);
    }
  }

  // Plays `script_text` to the probe run with `args` (after --video cpu and --connect).
  ProbeOutcome play(const std::string& script_text, std::vector<std::string> args, Script extra = {}) {
    auto script = ovrin::testing::parse_script(script_text);
    EXPECT_TRUE(script) << script.error();
    if (!script) return {};
    script->steps.insert(script->steps.end(), extra.steps.begin(), extra.steps.end());
    auto server = FakeServer::listen(std::move(*script));
    EXPECT_TRUE(server) << server.error();
    if (!server) return {};
    server_ = std::move(*server);
    args.insert(args.begin() + 1, {"--connect", "127.0.0.1:" + std::to_string(server_->port())});
    args.insert(args.begin(), {"--video", "cpu"});
    auto outcome = run_probe(std::move(args));
    EXPECT_TRUE(server_->wait_closed(1));
    return outcome;
  }

  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& r : server_->records()) {
      if (const auto* m = std::get_if<T>(&r.msg)) out.push_back(*m);
    }
    return out;
  }

  std::optional<hypr::sim::TempDir> tmp_;
  hypr::sim::ScopedEnv env_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(StreamOnFakeServer, OnlyAPingBeforeTheStreamIsAnswered) {
  const auto out = play(
      "wait Hello\nhello-ack\nping 42\nstream-config width=320 height=240\nping 43\nvideo size=320x240 count=3\n"
      "wait Goodbye\n",
      {"serve-test", "--frames", "3"});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto pongs = sent<ClientMsg::Pong>();
  ASSERT_EQ(pongs.size(), 1U);
  EXPECT_EQ(pongs[0].t, 42U);
  EXPECT_EQ(sent<ClientMsg::FrameAck>().size(), 3U);
  EXPECT_EQ(sent<ClientMsg::Goodbye>().size(), 1U);
}

struct TimelineTotals {
  int frames = 0;
  int keyframes = 0;
  int reconfigs = 0;
  bool operator==(const TimelineTotals&) const = default;
};

void PrintTo(const TimelineTotals& t, std::ostream* os) {
  *os << t.frames << " frames, " << t.keyframes << " keyframes, " << t.reconfigs << " reconfigs";
}

// The sums of stream-bench's per-second rows ("    t=0     5       40      1      1").
TimelineTotals timeline_totals(const std::string& out) {
  TimelineTotals totals;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    t=", 0) != 0) continue;
    std::istringstream row(line.substr(6));
    int second = 0;
    int frames = 0;
    double kbit = 0;
    int keyframes = 0;
    int reconfigs = 0;
    if (row >> second >> frames >> kbit >> keyframes >> reconfigs) {
      totals.frames += frames;
      totals.keyframes += keyframes;
      totals.reconfigs += reconfigs;
    }
  }
  return totals;
}

TEST_F(StreamOnFakeServer, AReconfigurationThatChangesNothingKeepsTheDecoder) {
  // The frames after the second StreamConfig continue the stream with P frames: a fresh
  // decoder could not show them. The server ends its stream after the last one, which ends
  // stream-bench's run however long a loaded machine took to encode and decode them (the
  // run's own time, counted from before it connects, only stops one that never ends).
  const std::string script =
      "wait Hello\nhello-ack\nstream-config width=320 height=240\nvideo size=320x240 count=2\n"
      "stream-config width=320 height=240\nvideo size=320x240 count=3\nhalf-close\nwait Goodbye\n";
  const auto served = play(script, {"serve-test", "--frames", "5"});
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("  reconfig to 320x240 scale 1000\n"), std::string::npos) << served.out;
  EXPECT_NE(served.out.find("RESULT decoded 5 frames, 1 keyframes\n"), std::string::npos) << served.out;

  // The timeline counts every frame from the start, whenever the first one arrives
  // (the summary counts only those after the warm-up).
  const auto bench = play(script, {"stream-bench", "--seconds", "600", "--timeline"});
  ASSERT_EQ(bench.status, 0) << bench.err;
  EXPECT_NE(bench.out.find("  reconfig to 320x240 Single420 scale 1000 fps_cap 60\n"), std::string::npos)
      << bench.out;
  EXPECT_NE(bench.out.find(" keyframes, 1 reconfigs)\n"), std::string::npos) << bench.out;
  EXPECT_NE(bench.out.find("MILESTONE reconfig "), std::string::npos);
  EXPECT_EQ(timeline_totals(bench.out), (TimelineTotals{5, 1, 1})) << bench.out;
}

Script clipboard_offer(std::vector<proto::ClipboardFile> files) {
  return Script{{ovrin::testing::step::Send{ServerMsg{proto::ClipboardOffer{7, {"text/plain"}, std::move(files), {}}},
                                            {}},
                 ovrin::testing::step::Sleep{std::chrono::milliseconds(200)}}};
}

TEST_F(StreamOnFakeServer, AServerTextIsPastedAndPrinted) {
  Script extra = clipboard_offer({});
  extra.steps.push_back(ovrin::testing::step::WaitFor{"ClipboardRequest"});
  extra.steps.push_back(ovrin::testing::step::Send{ServerMsg{proto::ClipboardData{1, 0, 5, true}},
                                                   {'h', 'e', 'l', 'l', 'o'}});
  ovrin::testing::step::Video more;
  more.count = 2;
  extra.steps.push_back(more);
  const auto out = play("wait Hello\nhello-ack\nstream-config width=320 height=240\nvideo size=320x240 count=1\n",
                        {"serve-test", "--frames", "3"}, std::move(extra));
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("  server offers [\"text/plain\"] and 0 file entries\nCLIP-RECV: hello\n"),
            std::string::npos)
      << out.out;
  const auto requests = sent<proto::ClipboardRequest>();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0], (proto::ClipboardRequest{1, 7, proto::ClipboardItem::Mime{"text/plain;charset=utf-8"}}));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Lines of `out` equal to `line`.
std::size_t lines_equal(const std::string& out, const std::string& line) {
  std::istringstream in(out);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// A server that writes control characters into its texts and sends data nobody asked for
// can add no line to the report and no control sequence to the terminal.
TEST_F(StreamOnFakeServer, AServerForgesNoLineOfTheReport) {
  namespace step = ovrin::testing::step;
  auto ack = ovrin::testing::hello_ack();
  ack.session.output = "DP-1\nPASS fake\x1b[2J";
  const std::string forged = "\nRESULT decoded 999 frames, 9 keyframes\n";
  const std::string pasted = "hi\r\nPASS fake";
  step::Video first;
  step::Video more;
  more.count = 2;
  Script script{{step::WaitFor{"Hello"}, step::Send{ack, {}}, step::Send{ovrin::testing::stream_config(320, 240), {}},
                 first,
                 step::Send{proto::ClipboardData{77, 0, static_cast<std::uint32_t>(forged.size()), true},
                            bytes_of(forged)},
                 step::Send{proto::ClipboardOffer{7, {"text/plain"}, {}, {}}, {}}, step::WaitFor{"ClipboardRequest"},
                 step::Send{proto::ClipboardData{1, 0, static_cast<std::uint32_t>(pasted.size()), true},
                            bytes_of(pasted)},
                 more, step::WaitFor{"Goodbye"}}};
  const auto out = play("", {"serve-test", "--frames", "3"}, script);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("  HelloAck: headless=false output=DP-1\\nPASS fake\\u{1b}[2J (1 outputs)\n"),
            std::string::npos)
      << out.out;
  EXPECT_EQ(lines_equal(out.out, "CLIP-RECV: hi\\r\\nPASS fake"), 1U) << out.out;
  EXPECT_EQ(lines_equal(out.out, "PASS fake"), 0U) << out.out;
  EXPECT_EQ(lines_equal(out.out, "RESULT decoded 999 frames, 9 keyframes"), 0U) << "data nobody asked for was printed";
  EXPECT_EQ(out.out.find_first_of("\x1b\r"), std::string::npos);

  const auto bench = play("", {"stream-bench", "--seconds", "1"},
                          Script{{step::WaitFor{"Hello"}, step::Send{ack, {}},
                                  step::Send{ovrin::testing::stream_config(320, 240), {}}, more,
                                  step::WaitFor{"Goodbye"}}});
  ASSERT_EQ(bench.status, 0) << bench.err;
  EXPECT_NE(bench.out.find("  connected: headless=false output=DP-1\\nPASS fake\\u{1b}[2J stream 320x240"),
            std::string::npos)
      << bench.out;
}

// Frames padded to a size the run must keep come in far faster than it takes them: it
// stops at the limit instead of holding them all (a flood of pings ends the same way,
// only it takes longer to get there).
TEST_F(StreamOnFakeServer, AFloodTheBenchCannotKeepUpWithEndsIt) {
  namespace step = ovrin::testing::step;
  const std::uint32_t padded = 1 << 20;
  const step::Send frame{ServerMsg::VideoFrame{1, 0, true, {}, padded, 0}, std::vector<std::uint8_t>(padded, 0)};
  const auto out = play("wait Hello\nhello-ack\nstream-config width=320 height=240\n",
                        {"stream-bench", "--no-decode", "--seconds", "600"}, Script{{step::Flood{frame, 1000000}}});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "Error: more than 268435456 bytes of the server's messages are left unread\n");
}

TEST_F(StreamOnFakeServer, AnUnsafeServerFileListEndsTheRunWithNothingWritten) {
  const fs::path dir = tmp_->path() / "in";
  env_.set("OVRIN_RECV_CLIP_DIR", dir.string());
  const auto out = play("wait Hello\nhello-ack\nstream-config width=320 height=240\nvideo size=320x240 count=1\n",
                        {"serve-test", "--frames", "3"}, clipboard_offer({{"ok", 1, false}, {"../x", 1, false}}));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "Error: unsafe path\n");
  EXPECT_TRUE(sent<proto::ClipboardRequest>().empty());
  EXPECT_FALSE(fs::exists(tmp_->path() / "x"));
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

}  // namespace
}  // namespace ovrin::probe::testing
