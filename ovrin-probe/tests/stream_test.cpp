// serve-test and stream-bench against a development server mirroring the stand-in
// compositor's screen: what they print, what they write, and what reached the desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <hypr-sim/sim_process.hpp>

#include "probe_runner.hpp"
#include "server_runner.hpp"

namespace ovrin::probe::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kStreamVars{"OVRIN_SEND_CLIP",           "OVRIN_SEND_CLIP_FILE",
                                           "OVRIN_SEND_CLIP_FILES",     "OVRIN_SEND_KEYMAP_OPTIONS",
                                           "OVRIN_SEND_KEYMAP_SWITCH",  "OVRIN_RECV_CLIP_FILE",
                                           "OVRIN_RECV_CLIP_DIR"};

class StreamOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = hypr::sim::SimProcess::start(
        {"--output", "DP-1,1920x1080@60", "--capture-picture", "moving"});
    ASSERT_TRUE(sim) << sim.error();
    sim_.emplace(std::move(*sim));
    env_.emplace(sim_->client_env());
    env_->set("OVRIN_RENDER_NODE", (sim_->runtime_dir() / "no-render-node").string())
        .set("OVRIN_LOG", "info")
        .set("NO_COLOR", "1")
        .unset("OVRIN_VIDEO");
    for (const auto& name : kStreamVars) env_->unset(name);
  }

  void TearDown() override {
    if (server_ && HasFailure()) ADD_FAILURE() << "server log:\n" << server_->log();
  }

  // A server for one session (it serves one connection), started with the current
  // environment.
  std::string serve(std::vector<std::string> args = {}) {
    auto server = ServerRun::start(sim_->runtime_dir() / "server.log", std::move(args));
    if (!server) {
      ADD_FAILURE() << server.error();
      return "127.0.0.1:1";
    }
    server_.emplace(std::move(*server));
    return server_->address();
  }

  ProbeOutcome probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"--video", "cpu"});
    return run_probe(std::move(args));
  }

  // The keymaps the stand-in's virtual keyboards received and the keys typed after each,
  // in order: {keymap text, [(key, state)...]}.
  struct KeymapRun {
    std::string keymap;
    std::vector<std::pair<int, int>> keys;
  };
  std::vector<KeymapRun> keymap_runs() const {
    std::vector<KeymapRun> runs;
    for (const auto& line : sim_->requests("zwp_virtual_keyboard_v1")) {
      const auto request = line.value("request", "");
      if (request == "keymap_data") runs.push_back({line["args"][2].get<std::string>(), {}});
      if (request == "key" && !runs.empty()) {
        runs.back().keys.emplace_back(line["args"][1].get<int>(), line["args"][2].get<int>());
      }
    }
    return runs;
  }

  std::optional<hypr::sim::SimProcess> sim_;
  std::optional<hypr::sim::ScopedEnv> env_;
  std::optional<ServerRun> server_;
};

// serve-test's report without the lines of the server's clipboard offers: the server
// offers the desktop's selection (empty, when there is none) whenever a session starts,
// and the line may come at any point of the run.
std::vector<std::string> report_lines(const std::string& out) {
  auto lines = lines_of(out);
  std::erase_if(lines, [](const std::string& l) { return l.rfind("  server offers ", 0) == 0; });
  return lines;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return out;
}

TEST_F(StreamOnSim, ServeTestDecodesAndTheServerScalesToTheWindow) {
  const auto out = probe({"serve-test", "--connect", serve()});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = report_lines(out.out);
  ASSERT_GE(lines.size(), 6U) << out.out;
  EXPECT_EQ(lines[0], "  HelloAck: headless=false output=DP-1 (1 outputs)");
  EXPECT_EQ(lines[1], "  StreamConfig: 1280x720 chroma Single420");
  EXPECT_EQ(lines[2].rfind("  first decoded frame ok (1280x720, main ", 0), 0U) << lines[2];
  const std::regex reconfig(R"(  reconfig to 800x450 scale (\d+))");
  const auto resized = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    std::smatch m;
    return std::regex_match(l, m, reconfig) && std::stoul(m[1]) < 1000;
  });
  EXPECT_NE(resized, lines.end()) << out.out;
  std::smatch result;
  const auto& last3 = lines[lines.size() - 3];
  ASSERT_TRUE(std::regex_match(last3, result, std::regex(R"(RESULT decoded 30 frames, (\d+) keyframes)"))) << last3;
  EXPECT_GT(std::stoul(result[1]), 0U);
  EXPECT_EQ(lines[lines.size() - 2],
            "PASS decoded 30 frames from the server (" + result[1].str() + " keyframes, resize honoured)");
  EXPECT_EQ(lines.back(), "PASS server scaled the mirrored screen down to the window");
}

TEST_F(StreamOnSim, ServeTestOfNoFramesFailsWithoutAScaleLine) {
  const auto out = probe({"serve-test", "--frames", "0", "--connect", serve()});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = report_lines(out.out);
  const std::vector<std::string> want{"  HelloAck: headless=false output=DP-1 (1 outputs)",
                                      "  StreamConfig: 1280x720 chroma Single420", "RESULT decoded 0 frames, 0 keyframes",
                                      "FAIL decoded 0 frames from the server (0 keyframes, resize honoured)"};
  EXPECT_EQ(lines, want);
}

TEST_F(StreamOnSim, AServerWithoutItsCompositorAnswersWithAnError) {
  const auto out = probe({"serve-test", "--connect", serve({"--instance", "no-such-instance"})});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err.rfind("Error: expected HelloAck, got Error { code: 256, text: \"find Hyprland instance", 0), 0U)
      << out.err;
  EXPECT_EQ(out.out, "");
}

TEST_F(StreamOnSim, ServeTestOnAHeadlessOutput) {
  const auto out = probe({"serve-test", "--connect", serve({"--headless"})});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = report_lines(out.out);
  ASSERT_GE(lines.size(), 3U) << out.out;
  EXPECT_EQ(lines[0].rfind("  HelloAck: headless=true output=ovrin-1 (", 0), 0U) << lines[0];
  std::smatch result;
  const auto& last3 = lines[lines.size() - 3];
  ASSERT_TRUE(std::regex_match(last3, result, std::regex(R"(RESULT decoded 30 frames, (\d+) keyframes)"))) << last3;
  EXPECT_EQ(lines.back(), "PASS server applied the requested output scale") << out.out;
  const auto commands = sim_->ipc_commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "output create headless ovrin-1"), commands.end());
}

// A stream-bench run's time counts from before connecting, and a loaded two-core machine
// was seen to take 6.5 s from the server's HelloAck to its StreamConfig: the run leaves
// room for a start that slow, the warm-up second and frames after it.
constexpr const char* kBenchSeconds = "10";

TEST_F(StreamOnSim, StreamBenchReportsMilestonesStatisticsAndCsv) {
  const auto csv_path = sim_->runtime_dir() / "s.csv";
  const auto out = probe({"stream-bench", "--connect", serve(), "--seconds", kBenchSeconds, "--csv", csv_path.string(),
                          "--timeline", "--width", "1280", "--height", "720"});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = lines_of(out.out);
  std::vector<std::string> names;
  for (const auto& l : matching(lines, "MILESTONE ")) names.push_back(l.substr(10, l.find(' ', 10) - 10));
  const std::vector<std::string> order{"connected", "hello_ack", "stream_config", "first_frame_received",
                                       "first_frame_decoded"};
  std::vector<std::string> firsts;
  std::copy_if(names.begin(), names.end(), std::back_inserter(firsts),
               [](const std::string& n) { return n != "reconfig"; });
  EXPECT_EQ(firsts, order) << out.out;
  EXPECT_NE(std::find(names.begin(), names.end(), "reconfig"), names.end()) << out.out;
  EXPECT_FALSE(matching(lines, "  reconfig to 1280x720 ").empty()) << out.out;

  // The report in its order, after the last milestone.
  const auto frames_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" frames in ") != std::string::npos && l.find(" s after warmup (") != std::string::npos;
  });
  ASSERT_NE(frames_line, lines.end()) << out.out;
  const std::vector<std::string> prefixes{"  fps ",           "  interval           ms: ", "  gaps over 100 ms   ",
                                          "  latency to recv    ms: ", "  latency decoded    ms: ",
                                          "  decode             ms: ", "  frame size         KiB: ",
                                          "  timeline (per second): fps  kbit/s  keyframes  reconfigs"};
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    ASSERT_LT(static_cast<std::size_t>(frames_line - lines.begin()) + 1 + i, lines.size());
    EXPECT_EQ(frames_line[static_cast<std::ptrdiff_t>(i + 1)].rfind(prefixes[i], 0), 0U)
        << frames_line[static_cast<std::ptrdiff_t>(i + 1)];
  }
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(RESULT fps=\d+\.\d mbit=\d+\.\d stalls=\d+)")))
      << lines.back();

  // One CSV row per frame: as many as the timeline counted.
  std::uint64_t timeline_frames = 0;
  for (const auto& l : matching(lines, "    t=")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, std::regex(R"(    t=\d+\s+(\d+)\s+\d+\s+\d+\s+\d+)"))) << l;
    timeline_frames += std::stoul(m[1]);
  }
  std::ifstream csv(csv_path);
  std::string header;
  std::getline(csv, header);
  EXPECT_EQ(header, "t_ms,frame_id,key,bytes,latency_ms,decode_ms");
  std::uint64_t rows = 0;
  const std::regex row(R"(\d+\.\d,\d+,[01],\d+,-?\d+\.\d\d,\d+\.\d\d)");
  for (std::string l; std::getline(csv, l); ++rows) EXPECT_TRUE(std::regex_match(l, row)) << l;
  EXPECT_GT(rows, 0U);
  EXPECT_EQ(rows, timeline_frames);
}

TEST_F(StreamOnSim, StreamBenchWithoutDecodingAcknowledgesAtOnce) {
  const auto out = probe({"stream-bench", "--connect", serve(), "--seconds", kBenchSeconds, "--no-decode"});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = lines_of(out.out);
  const auto received = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("MILESTONE first_frame_received ", 0) == 0;
  });
  ASSERT_NE(received, lines.end()) << out.out;
  ASSERT_NE(received + 1, lines.end());
  EXPECT_EQ(received[1].rfind("MILESTONE first_frame_decoded ", 0), 0U) << out.out;
  EXPECT_EQ(matching(lines, "  decode ").at(0), "  decode             (no samples)");
  EXPECT_NE(matching(lines, "  fps ").at(0).find("decode=false"), std::string::npos);
}

TEST_F(StreamOnSim, AnOptionsKeymapIsSentWithAShiftPress) {
  env_->set("OVRIN_SEND_KEYMAP_OPTIONS", "caps:escape");
  const auto out = probe({"serve-test", "--frames", "3", "--connect", serve()});
  ASSERT_EQ(out.status, 0) << out.err;
  (void)sim_->wait_for_requests("zwp_virtual_keyboard_v1", "key", 2);
  const auto runs = keymap_runs();
  ASSERT_GE(runs.size(), 2U) << "the server's own keymap, then the probe's";
  const auto& keymap = runs.back().keymap;
  const auto caps = keymap.find("key <CAPS>");
  ASSERT_NE(caps, std::string::npos);
  EXPECT_NE(keymap.substr(caps, keymap.find(';', caps) - caps).find("Escape"), std::string::npos)
      << keymap.substr(caps, 80);
  EXPECT_EQ(runs.back().keys, (std::vector<std::pair<int, int>>{{42, 1}, {42, 0}}));
}

TEST_F(StreamOnSim, ALayoutSwitchTypesQAndEnterInUsThenFr) {
  // The server's virtual keyboard starts with its own "us" keymap, so switching to "us"
  // uploads nothing new: the keys land after that keymap.
  struct Case {
    const char* frames;
    std::vector<std::string> layouts;  // group names
  };
  for (const auto& c : {Case{"7", {"English (US)", "French"}}, Case{"5", {"English (US)"}}}) {
    SCOPED_TRACE(c.frames);
    env_->set("OVRIN_SEND_KEYMAP_SWITCH", "");
    const auto before = keymap_runs().size();
    const auto keys_before = sim_->requests("zwp_virtual_keyboard_v1", "key").size();
    const auto out = probe({"serve-test", "--frames", c.frames, "--connect", serve()});
    ASSERT_EQ(out.status, 0) << out.err;
    (void)sim_->wait_for_requests("zwp_virtual_keyboard_v1", "key", keys_before + 4 * c.layouts.size());
    auto runs = keymap_runs();
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(runs.size(), c.layouts.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_NE(runs[i].keymap.find("name[Group1]=\"" + c.layouts[i] + "\""), std::string::npos);
      EXPECT_EQ(runs[i].keys, (std::vector<std::pair<int, int>>{{16, 1}, {16, 0}, {28, 1}, {28, 0}}));
    }
  }
}

// What applications on the stand-in's desktop pasted: [type, bytes].
std::vector<std::pair<std::string, std::string>> pasted(const hypr::sim::SimProcess& sim) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : sim.requests("hypr_sim_control", "pasted")) out.emplace_back(r["args"][0], r["args"][1]);
  return out;
}

std::string printable_bytes(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('!' + (i * 31 + i / 7) % 90);
  return out;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(StreamOnSim, ClipboardThroughTheServer) {
  const auto dir = sim_->runtime_dir() / "clip";
  std::filesystem::create_directories(dir);
  // The desktop's selection: a long text.
  const std::string desktop_text = printable_bytes(300000);
  write_whole(dir / "desktop.txt", desktop_text);
  ASSERT_EQ(sim_->control("receive-data text/plain " + (dir / "desktop.txt").string()), "ok");
  ASSERT_EQ(sim_->control("selection text/plain"), "ok");
  // The probe's clipboard: a short text and a file's bytes, pasted on the desktop once
  // the server has made them the desktop's selection.
  const std::string file_bytes = printable_bytes(1048577);
  write_whole(dir / "send.bin", file_bytes);
  env_->set("OVRIN_SEND_CLIP", "hello").set("OVRIN_SEND_CLIP_FILE", (dir / "send.bin").string());
  // The stand-in holds each frame after the first until the test changes the screen, so the
  // stream pauses while the exchange runs: the probe, which has no time limit of its own,
  // waits for its next frame and reads the exchange meanwhile. Its 20 frames are the four
  // before its offer, the few the server sends after a change (it refines a held picture),
  // and the rest once the exchange is over, however few a second this machine streams.
  ASSERT_EQ(sim_->control("hold on"), "ok");
  const auto address = serve();
  std::atomic<bool> probe_ended = false;
  std::thread desktop([&] {
    // Frames until the probe has offered its clipboard (at its fourth picture) and the server
    // has made that the desktop's selection.
    while (!probe_ended && sim_->wait_for_requests("ext_data_control_device_v1", "set_selection", 1, 100ms).empty()) {
      (void)sim_->control("damage");
    }
    (void)sim_->control("paste UTF8_STRING");
    (void)sim_->control("paste application/octet-stream");
    (void)sim_->wait_for_requests("hypr_sim_control", "pasted", 2, 60s);
    // The exchange is over: the rest of the run.
    while (!probe_ended) {
      (void)sim_->control("damage");
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto out = probe({"serve-test", "--frames", "20", "--connect", address});
  probe_ended = true;
  desktop.join();
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = lines_of(out.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CLIP-RECV: " + desktop_text), lines.end());
  EXPECT_FALSE(matching(lines, "  serving 5 bytes for Mime(\"UTF8_STRING\")").empty()) << out.out;
  EXPECT_FALSE(matching(lines, "  serving 1048577 bytes for Mime(\"application/octet-stream\")").empty()) << out.out;
  const auto got = pasted(*sim_);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"UTF8_STRING", "hello"}));
  EXPECT_EQ(got[1].first, "application/octet-stream");
  EXPECT_TRUE(got[1].second == file_bytes);
}

TEST_F(StreamOnSim, AFileListThroughTheServer) {
  const auto dir = sim_->runtime_dir() / "clip";
  const auto tree = dir / "tree";
  std::filesystem::create_directories(tree);
  const std::string a = printable_bytes(70000);
  const std::string b = "b";
  write_whole(tree / "a", a);
  write_whole(tree / "b", b);
  write_whole(dir / "list", "file://" + tree.string() + "\r\n");
  ASSERT_EQ(sim_->control("receive-data text/uri-list " + (dir / "list").string()), "ok");
  ASSERT_EQ(sim_->control("selection text/uri-list"), "ok");
  const auto received = dir / "received";
  env_->set("OVRIN_RECV_CLIP_DIR", received.string());
  const auto out = probe({"serve-test", "--frames", "60", "--connect", serve()});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = lines_of(out.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CLIP-RECV-FILES: 3 entries"), lines.end()) << out.out;
  EXPECT_TRUE(read_whole(received / "tree" / "a") == a);
  EXPECT_EQ(read_whole(received / "tree" / "b"), b);
}

}  // namespace
}  // namespace ovrin::probe::testing
