// ovrin-probe from outside: command line, the CPU round trip, the kernel benchmark and the
// paths that need a GPU, with no compositor around.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <hypr-sim/sim_process.hpp>

#include "png_reader.hpp"
#include "probe_runner.hpp"

namespace ovrin::probe::testing {
namespace {

// No compositor: an empty runtime directory and no display variables.
class ProbeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = hypr::sim::TempDir::create("ovrin-probe-run");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    env_.set("XDG_RUNTIME_DIR", dir_->path().string())
        .unset("WAYLAND_DISPLAY")
        .unset("HYPRLAND_INSTANCE_SIGNATURE")
        .unset("OVRIN_VIDEO")
        .unset("OVRIN_CAPTURE")
        .unset("OVRIN_VK_DUMP")
        .unset("OVRIN_LOG")
        .set("OVRIN_RENDER_NODE", (dir_->path() / "no-render-node").string());
  }
  std::optional<hypr::sim::TempDir> dir_;
  hypr::sim::ScopedEnv env_;
};

TEST_F(ProbeProgram, HelpVersionAndMissingSubcommand) {
  auto bare = run_probe({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("Check that this machine can run ovrin"), std::string::npos);

  auto version = run_probe({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ovrin-probe 0.5.0\n");

  auto globals_only = run_probe({"--video", "cpu"});
  EXPECT_EQ(globals_only.status, 2);
  EXPECT_NE(globals_only.err.find("A subcommand is required"), std::string::npos);

  auto help = run_probe({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"protocols", "outputs", "permissions", "gpu", "surfaces", "roundtrip", "capture", "input", "pipeline",
        "serve-test", "stream-bench", "clipboard", "keymap", "bench", "all"}) {
    EXPECT_TRUE(std::regex_search(help.out, std::regex(std::string("\n  ") + line + " +[A-Z]"))) << line;
  }
  EXPECT_EQ(help.out.find("vulkan"), std::string::npos);
  EXPECT_NE(help.out.find("Encode and decode synthetic BGRA frames end to end on the GPU"), std::string::npos);
}

TEST_F(ProbeProgram, CpuRoundTripPassesWithOneLinePerFrame) {
  auto run = run_probe({"--video", "cpu", "roundtrip"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 14u) << run.out;
  EXPECT_EQ(lines[0], "  encode=Cpu decode=Cpu dual=true frame_delay_ms=0");
  const std::regex frame_line(R"(  frame (\d): main \d+ aux \d+ bytes key=(true|false) enc \d+\.\d\d ms dec \d+\.\d\d ms rgb psnr \d+\.\d dB)");
  for (int i = 0; i < 10; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1 + i], m, frame_line)) << lines[1 + i];
    EXPECT_EQ(m[1], std::to_string(i));
    EXPECT_EQ(m[2], i == 0 || i == 5 ? "true" : "false") << lines[1 + i];
  }
  EXPECT_TRUE(std::regex_match(lines[11], std::regex(R"(  10 frames, \d+ bytes, \d+\.\d fps end to end)")));
  EXPECT_EQ(lines[12], "PASS decoded 10/10 frames");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[13], m, std::regex(R"(PASS min RGB PSNR (\d+\.\d) dB)")));
  EXPECT_GT(std::stod(m[1]), 30.0);

  // The global option after the subcommand gives the same run.
  auto after = run_probe({"roundtrip", "--video", "cpu", "--single", "--frames", "2"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(lines_of(after.out)[0], "  encode=Cpu decode=Cpu dual=false frame_delay_ms=0");
}

TEST_F(ProbeProgram, AdaptAndEdgeFrameCounts) {
  auto adapt = lines_of(run_probe({"--video", "cpu", "roundtrip", "--adapt"}).out);
  auto at = [&](const std::string& prefix) {
    return std::find_if(adapt.begin(), adapt.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           adapt.begin();
  };
  EXPECT_EQ(at("  bitrate -> 1382400"), at("  frame 3:") - 1);
  EXPECT_EQ(at("  bitrate -> 5529600"), at("  frame 6:") - 1);

  auto one = lines_of(run_probe({"--video", "cpu", "roundtrip", "--adapt", "--frames", "1"}).out);
  ASSERT_GE(one.size(), 4u);
  EXPECT_EQ(one[1], "  bitrate -> 1382400");
  EXPECT_EQ(one[2], "  bitrate -> 5529600");
  EXPECT_EQ(one[3].rfind("  frame 0: ", 0), 0u);

  auto zero = run_probe({"--video", "cpu", "roundtrip", "--frames", "0"});
  EXPECT_EQ(zero.status, 0);
  const auto zero_lines = lines_of(zero.out);
  ASSERT_EQ(zero_lines.size(), 4u);
  EXPECT_EQ(zero_lines[1], "  0 frames, 0 bytes, 0.0 fps end to end");
  EXPECT_EQ(zero_lines[2], "PASS decoded 0/0 frames");
  EXPECT_EQ(zero_lines[3].rfind("PASS min RGB PSNR 17976931348623157", 0), 0u);
}

TEST_F(ProbeProgram, DumpWritesRgbPicturesOrFailsWithTheCreateError) {
  const auto dump = dir_->path() / "dump";
  std::filesystem::create_directory(dump);
  env_.set("OVRIN_VK_DUMP", dump.string());
  auto run = run_probe({"--video", "cpu", "roundtrip", "--frames", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"src0.png", "out0.png", "src1.png", "out1.png"}) {
    auto picture = read_png(dump / name);
    ASSERT_TRUE(picture) << name;
    EXPECT_EQ(picture->width, 640u);
    EXPECT_EQ(picture->height, 360u);
    EXPECT_EQ(picture->format, static_cast<std::uint32_t>(PNG_FORMAT_RGB));
  }
  // src0 is the first stripe picture: column 0 is blue.
  auto src = read_png(dump / "src0.png");
  EXPECT_EQ(std::vector<std::uint8_t>(src->rgb.begin(), src->rgb.begin() + 3), (std::vector<std::uint8_t>{0, 0, 255}));

  env_.set("OVRIN_VK_DUMP", (dir_->path() / "missing").string());
  auto missing = run_probe({"--video", "cpu", "roundtrip"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "  encode=Cpu decode=Cpu dual=true frame_delay_ms=0\n");  // stopped at frame 0
  EXPECT_EQ(missing.err,
            "Error: cannot create " + (dir_->path() / "missing" / "src0.png").string() + ": No such file or directory\n");
}

TEST_F(ProbeProgram, GpuPathsFailOpeningTheRenderNodeAndPrintNothing) {
  // The outer message names what is missing; the cause is VA-API's own.
  const auto expected = "Error: " + missing_render_node_text(dir_->path() / "no-render-node") +
                        "\n\nCaused by:\n    va-api: io: No such file or directory\n";
  const std::vector<std::vector<std::string>> gpu_runs{
      {"gpu"}, {"vulkan"}, {"surfaces"}, {"roundtrip"}, {"roundtrip", "--video", "cpu", "--decode", "gpu"},
      {"--video", "gpu", "roundtrip", "--decode", "cpu"}};
  for (const auto& args : gpu_runs) {
    auto run = run_probe(args);
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(args);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(run.err, expected);
  }
  // Refused before anything is connected: there is no compositor here at all.
  auto shm = run_probe({"pipeline", "--capture", "shm"});
  EXPECT_EQ(shm.status, 1);
  EXPECT_EQ(shm.err, "Error: --capture shm frames can only go through the CPU pipeline; add --video cpu\n");
}

TEST_F(ProbeProgram, StreamClientsFailBeforeStreaming) {
  // Nothing listens on port 1: a run that got as far as connecting says so.
  for (const char* seconds : {"-1", "nan", "1e300"}) {
    auto run = run_probe({"--video", "cpu", "stream-bench", "--connect", "127.0.0.1:1", "--seconds", seconds});
    EXPECT_EQ(run.status, 1) << seconds;
    EXPECT_EQ(run.err.rfind("Error: --seconds must lie between 0 and 1000000000, not ", 0), 0U) << run.err;
  }
  auto refused = run_probe({"--video", "cpu", "serve-test", "--connect", "127.0.0.1:1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: connect 127.0.0.1:1\n\nCaused by:\n    Connection refused\n");
  EXPECT_TRUE(refused.out.empty());
  // Refused before the resolver, which would take 99999 as 34463.
  for (const char* command : {"serve-test", "stream-bench"}) {
    auto unusable = run_probe({"--video", "cpu", command, "--connect", "127.0.0.1:99999"});
    EXPECT_EQ(unusable.status, 1) << command;
    EXPECT_EQ(unusable.err,
              "Error: invalid port \"99999\" in \"127.0.0.1:99999\": not a number from 1 to 65535\n");
    EXPECT_TRUE(unusable.out.empty()) << command;
  }
}

TEST_F(ProbeProgram, EnvironmentTierWarnsAndOptionWins) {
  env_.set("OVRIN_VIDEO", "vulkan").set("OVRIN_LOG", "warn");
  auto warned = run_probe({"roundtrip", "--frames", "0"});
  EXPECT_EQ(warned.status, 1);  // the tier stays Gpu
  EXPECT_NE(warned.err.find("is not `gpu` or `cpu`; ignoring"), std::string::npos) << warned.err;
  env_.set("OVRIN_VIDEO", "cpu");
  EXPECT_EQ(run_probe({"roundtrip", "--frames", "0"}).status, 0);
  EXPECT_EQ(run_probe({"--video", "gpu", "roundtrip", "--frames", "0"}).status, 1);
}

TEST_F(ProbeProgram, BenchPrintsThirtyThreeLines) {
  auto run = run_probe({"bench", "--iters", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 33u);
  const std::regex kernel(R"(  (1280x720|1920x1080|3840x2160) .{28,} +\d+\.\d\d ms/frame  \(\d+ fps cap\))");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % 11 == 6) {
      EXPECT_EQ(lines[i], "  fused fixed-point kernels (ovrin-sw):");
    } else {
      EXPECT_TRUE(std::regex_match(lines[i], kernel)) << lines[i];
    }
  }
  EXPECT_EQ(lines[0].substr(0, 40), "  1280x720 bgra->yuv444 (server)        ");
  EXPECT_EQ(lines[32].substr(0, 41), "  3840x2160 yuv444->bgra (client dual)   ");
}

}  // namespace
}  // namespace ovrin::probe::testing
