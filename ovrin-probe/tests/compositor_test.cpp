// ovrin-probe against the stand-in compositor: the environment checks, `all`, and the
// interactive checks with what the stand-in recorded of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <hypr-sim/picture.hpp>
#include <hypr-sim/sim_process.hpp>

#include "png_reader.hpp"
#include "probe_runner.hpp"

namespace ovrin::probe::testing {
namespace {

using namespace std::chrono_literals;

// Five --without pairs that remove the capture source, image copy capture, virtual keyboard,
// virtual pointer and data control globals from the sim process.
const std::vector<std::string> kWithoutServerGlobals{
    "--without", "ext_output_image_capture_source_manager_v1", "--without", "ext_image_copy_capture_manager_v1",
    "--without", "zwp_virtual_keyboard_manager_v1",            "--without", "zwlr_virtual_pointer_manager_v1",
    "--without", "ext_data_control_manager_v1"};

class ProbeOnSim : public ::testing::Test {
 protected:
  // Each sim has one output, DP-1 at 1920x1080@60 with scale 1.25. extra is appended after the
  // optional --without flags.
  void start(std::vector<std::string> extra = {}, bool server_globals = true) {
    std::vector<std::string> args{"--output", "DP-1,1920x1080@60,scale=1.25"};
    if (!server_globals) args.insert(args.end(), kWithoutServerGlobals.begin(), kWithoutServerGlobals.end());
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = hypr::sim::SimProcess::start(args);
    ASSERT_TRUE(sim) << sim.error();
    sim_.emplace(std::move(*sim));
    env_.emplace(sim_->client_env());
    // OVRIN_VIDEO, OVRIN_CAPTURE, OVRIN_VK_DUMP and OVRIN_LOG are cleared, so values from the
    // test's own environment cannot change a run. The render node points to a missing file in the
    // runtime directory, so GPU checks report it unavailable.
    env_->unset("OVRIN_VIDEO").unset("OVRIN_CAPTURE").unset("OVRIN_VK_DUMP").unset("OVRIN_LOG")
        .set("OVRIN_RENDER_NODE", (sim_->runtime_dir() / "no-render-node").string());
  }
  // env_ is declared after sim_, so it is destroyed first and the environment is restored before
  // the sim process goes away.
  std::optional<hypr::sim::SimProcess> sim_;
  std::optional<hypr::sim::ScopedEnv> env_;
};

// Globals are listed sorted by name with their versions, then each requirement is judged. The
// shortcuts-inhibit FAIL line still ends in exit status 0, so it does not count as required.
const std::vector<std::string> kProtocolLines{
    "  ext_data_control_manager_v1 v1",
    "  ext_image_copy_capture_manager_v1 v1",
    "  ext_output_image_capture_source_manager_v1 v1",
    "  wl_output v4",
    "  wl_seat v7",
    "  wl_shm v1",
    "  zwlr_virtual_pointer_manager_v1 v2",
    "  zwp_linux_dmabuf_v1 v4",
    "  zwp_virtual_keyboard_manager_v1 v1",
    "PASS ext_output_image_capture_source_manager_v1",
    "PASS ext_image_copy_capture_manager_v1",
    "PASS zwp_virtual_keyboard_manager_v1",
    "PASS zwlr_virtual_pointer_manager_v1",
    "PASS capture buffers: zwp_linux_dmabuf_v1 (wl_shm as the fallback)",
    "PASS clipboard: ext_data_control_manager_v1 or zwlr_data_control_manager_v1",
    "FAIL zwp_keyboard_shortcuts_inhibit_manager_v1 (client side)",
};

TEST_F(ProbeOnSim, ProtocolsListsSortedGlobalsAndJudgesTheRequiredOnes) {
  start({"--global", "zwp_linux_dmabuf_v1"});
  auto run = run_probe({"protocols"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out), kProtocolLines);
}

TEST_F(ProbeOnSim, ProtocolsWithoutDmabufPassesOnShm) {
  start();  // the stand-in offers zwp_linux_dmabuf_v1 only when asked
  auto run = run_probe({"protocols"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nPASS capture buffers: wl_shm only (no zwp_linux_dmabuf_v1; CPU pipeline)\n"),
            std::string::npos)
      << run.out;
}

// Without the capture globals, protocols exits with 1, and the missing ones are printed as FAIL
// lines.
TEST_F(ProbeOnSim, ProtocolsWithoutCaptureGlobalsFails) {
  start({}, false);
  auto run = run_probe({"protocols"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: required protocols missing\n");
  EXPECT_NE(run.out.find("FAIL ext_image_copy_capture_manager_v1\n"), std::string::npos);
  // `all` stops at the first check's error.
  auto all = run_probe({"--video", "cpu", "all"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out.find("wl_output DP-1"), std::string::npos);
}

TEST_F(ProbeOnSim, OutputsShowsBothViews) {
  start();
  auto run = run_probe({"outputs"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The Wayland view shows scale 2 and a logical size of 1920/2 x 1080/2 = 960x540, with the
  // refresh in millihertz. hyprctl shows the configured scale of 1.25 and 60.00 Hz.
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{
                "  wl_output DP-1 1920x1080@60000mHz scale 2 logical 960x540 at 0,0 (hypr-sim DP-1)",
                "  hyprctl  DP-1 1920x1080@60.00 scale 1.25 at 0,0 focused=true disabled=false"}));

  // Wayland reachable, Hyprland instance not: a line, and still success.
  auto alone = run_probe({"--display", sim_->display_path().string(), "--instance", "no-such-instance", "outputs"});
  // An unknown instance only changes the second line. The exit status stays 0.
  EXPECT_EQ(alone.status, 0) << alone.err;
  const auto lines = lines_of(alone.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  hyprctl unavailable: Hyprland instance no-such-instance does not exist");
}

// The bool and int forms are read the same way, and an unset option counts as false. Only a true
// value yields FAIL, and the exit status stays 0 either way.
TEST_F(ProbeOnSim, PermissionsFailOnlyWhenEnforced) {
  struct Case {
    std::vector<std::string> option;
    std::string line;
  };
  const std::string tail = " (when on, add `permission = <ovrin-server path>, screencopy, allow`)";
  const std::vector<Case> cases{
      {{"--option", "ecosystem:enforce_permissions=bool:true"}, "FAIL ecosystem:enforce_permissions = true" + tail},
      {{"--option", "ecosystem:enforce_permissions=bool:false"}, "PASS ecosystem:enforce_permissions = false" + tail},
      {{"--option", "ecosystem:enforce_permissions=int:0"}, "PASS ecosystem:enforce_permissions = false" + tail},
      {{"--option", "ecosystem:enforce_permissions=int:1"}, "FAIL ecosystem:enforce_permissions = true" + tail},
      {{}, "PASS ecosystem:enforce_permissions = false" + tail},
  };
  for (const auto& c : cases) {
    start(c.option, false);
    auto run = run_probe({"permissions"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.line + "\n");
    // The environment is reset before the sim, mirroring the member order, so that the next start
    // begins clean.
    env_.reset();
    sim_.reset();
  }
}

TEST_F(ProbeOnSim, AllRunsTheChecksThenTheCpuRoundTrip) {
  start();
  const auto started = std::chrono::steady_clock::now();
  auto run = run_probe({"all"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  // The expected FAIL line embeds the missing-render-node text for the path set in start.
  const auto unavailable = "FAIL GPU tier unavailable (" +
                           missing_render_node_text(sim_->runtime_dir() / "no-render-node") +
                           "); the CPU pipeline will be used";
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), unavailable) != lines.end()) << run.out;
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "  encode=Cpu decode=Cpu dual=true frame_delay_ms=0") != lines.end());
  // The round trip's PASS lines come last: the frame count, then the PSNR line.
  EXPECT_EQ(lines[lines.size() - 2], "PASS decoded 10/10 frames");
  EXPECT_EQ(lines.back().rfind("PASS min RGB PSNR ", 0), 0u);
  EXPECT_EQ(run.out.find("GPU round trip failed"), std::string::npos);
  // For the record only: speed is measured by benchmarks, not asserted here.
  std::cout << "all took " << std::chrono::duration<double>(took).count() << " s\n";

  auto cpu = run_probe({"--video", "cpu", "all"});
  EXPECT_EQ(cpu.status, 0);
  EXPECT_NE(cpu.out.find("FAIL GPU tier unavailable"), std::string::npos);
  // With --video cpu no GPU round trip is tried, although the GPU-unavailable line is still
  // printed.
  EXPECT_EQ(cpu.out.find("GPU round trip"), std::string::npos);
}

TEST_F(ProbeOnSim, CaptureWritesTheStandInsPicture) {
  start();
  const auto png = sim_->runtime_dir() / "frame.png";
  auto run = run_probe({"capture", "--capture", "shm", "--png", png.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  // wl_shm buffers carry the DRM invalid modifier.
  EXPECT_EQ(lines[0], "  session ready 1920x1080 fourcc ['X', 'R', '2', '4'] modifier 0xffffffffffffff");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  wrote " + png.string() +
                                                    R"( \(1920x1080, seq \d+, damage \[1920x1080\+0\+0\], presentation \d+ ns\))")))
      << lines[1];
  EXPECT_EQ(lines[2], "PASS captured a frame");

  // The PNG's RGB is turned into opaque BGRA with a stride of 1920 * 4, the layout that
  // read_frame_counter and paint_picture use.
  auto picture = read_png(png);
  ASSERT_TRUE(picture);
  std::vector<std::uint8_t> bgra(picture->rgb.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i < picture->rgb.size(); i += 3, j += 4) {
    bgra[j] = picture->rgb[i + 2];
    bgra[j + 1] = picture->rgb[i + 1];
    bgra[j + 2] = picture->rgb[i];
    bgra[j + 3] = 255;
  }
  auto frame = hypr::sim::read_frame_counter(bgra, 1920, 1080, 1920 * 4);
  ASSERT_TRUE(frame);
  std::vector<std::uint8_t> expected(bgra.size());
  // The picture is painted again for the frame number read from the capture, then compared byte
  // for byte.
  hypr::sim::paint_picture({expected, 1920, 1080, 1920 * 4, 1}, hypr::sim::PictureMode::Moving, *frame);
  // Every alpha byte is set to 255, to match the opaque bytes built from the PNG.
  for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
  EXPECT_TRUE(expected == bgra);
}

TEST_F(ProbeOnSim, CpuPipelineOnACapturedFrame) {
  start();
  auto run = run_probe({"--video", "cpu", "pipeline", "--capture", "shm"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "  captured 1920x1080 Xrgb8888 (XR24) modifier 0xffffffffffffff (wl_shm) from DP-1");
  EXPECT_EQ(lines[3], "PASS Dual420 4:4:4 CPU pipeline on a captured frame");
}

// Collects the key code (argument 1) of every key request whose state argument (argument 2) is 1,
// that is, the presses only.
std::vector<std::uint32_t> pressed_keys(const hypr::sim::SimProcess& sim) {
  std::vector<std::uint32_t> keys;
  for (const auto& r : sim.requests("zwp_virtual_keyboard_v1", "key")) {
    if (r["args"][2] == 1) keys.push_back(r["args"][1].get<std::uint32_t>());
  }
  return keys;
}

TEST_F(ProbeOnSim, InputTypesTheSmokeKeysAndStopsAtTheFirstOther) {
  start({"--seat-capabilities", "keyboard,pointer"});
  auto run = run_probe({"input", "--text", "hello world"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: no keycode for 'w' in the smoke test\n");
  // The six presses are the keys typed for "hello " before 'w' was refused. Nothing typed before
  // the refused character is withdrawn.
  EXPECT_EQ(pressed_keys(*sim_), (std::vector<std::uint32_t>{35, 18, 38, 38, 24, 57}));

  auto hello = run_probe({"input", "--click"});
  EXPECT_EQ(hello.status, 0) << hello.err;
  // 480,270 is the centre of DP-1's logical size of 960x540.
  EXPECT_EQ(hello.out, "PASS moved pointer to 480,270 on DP-1 and typed \"hello\"\n");
  EXPECT_FALSE(sim_->requests("zwlr_virtual_pointer_v1", "button").empty());

  auto missing = run_probe({"input", "--output", "HDMI-9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no output HDMI-9\n");
}

TEST_F(ProbeOnSim, ClipboardServesPastesOfItsOffer) {
  start();
  // ProbeRun starts the probe without waiting. The test waits for its set_selection request,
  // pastes through the sim, and only then calls finish.
  ProbeRun probe({"clipboard", "--set", "hello", "--secs", "3"});
  ASSERT_FALSE(sim_->wait_for_requests("ext_data_control_device_v1", "set_selection", 1, 10s).empty());
  auto pasted = sim_->control("paste text/plain");
  ASSERT_TRUE(pasted) << pasted.error();
  auto run = probe.finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{"  offering \"hello\" as text; holding 3s",
                                                          "  served a paste of text/plain",
                                                          "PASS clipboard offered (1 pastes served)"}));
  // The sim records what the paste received, so the served bytes can be checked as well as the
  // probe's output.
  auto record = sim_->wait_for_requests("hypr_sim_control", "pasted", 1);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["args"], (nlohmann::json{"text/plain", "hello"}));
}

TEST_F(ProbeOnSim, ClipboardWatchPrintsTheSelectionAndItsText) {
  start();
  const auto data = sim_->runtime_dir() / "selection.txt";
  { std::ofstream(data) << "copied \"text\"\n"; }
  ASSERT_TRUE(sim_->control("receive-data text/plain " + data.string()));
  ProbeRun probe({"clipboard", "--secs", "2"});
  // The selection is set only after the probe has its data device. Setting it earlier could happen
  // before the probe is watching.
  ASSERT_FALSE(sim_->wait_for_requests("ext_data_control_manager_v1", "get_data_device", 1, 10s).empty());
  ASSERT_TRUE(sim_->control("selection text/plain"));
  auto run = probe.finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{"  watching selection for 2s",
                                                          "  selection offers [\"text/plain\"]",
                                                          R"(  text: "copied \"text\"\n")",
                                                          "PASS observed a clipboard selection"}));
}

TEST_F(ProbeOnSim, KeymapWantsTheExactKeysym) {
  start({"--keymap-options", "caps:escape"});
  auto pass = run_probe({"keymap", "--secs", "1", "--caps", "Escape"});
  EXPECT_EQ(pass.status, 0) << pass.err;
  EXPECT_TRUE(std::regex_match(pass.out, std::regex(R"(  keymap of \d+ bytes: Caps Lock is Escape
PASS Caps Lock seen as \["Escape"\], want Escape
)"))) << pass.out;
  // Keysym names are compared case-sensitively. "escape" gives a FAIL line, but the keymap command
  // still exits with 0.
  auto lower = run_probe({"keymap", "--secs", "1", "--caps", "escape"});
  EXPECT_EQ(lower.status, 0);
  EXPECT_NE(lower.out.find("FAIL Caps Lock seen as [\"Escape\"], want escape\n"), std::string::npos) << lower.out;
}

}  // namespace
}  // namespace ovrin::probe::testing
