/*
 * Tests how resolve_video_tier picks between the GPU and CPU tiers: a command-line option wins
 * over the OVRIN_VIDEO variable, which wins over the GPU default. Each case sets or clears the
 * variable, then resolves through the fixture, which captures stderr at warn level so a test can
 * check both the tier and any warning text. Rejected values are matched exactly, so case and
 * spaces count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ovrin-log/log.hpp"
#include "ovrin-sw/video_tier.hpp"

namespace ovrin::sw {
namespace {

class ResolveVideoTier : public ::testing::Test {
 protected:
  // Clearing the variable before and after each test keeps a value from the shell or from an
  // earlier test out of every case.
  void SetUp() override { unsetenv("OVRIN_VIDEO"); }
  void TearDown() override { unsetenv("OVRIN_VIDEO"); }

  // Runs resolve_video_tier with warnings captured.
  std::pair<VideoTier, std::string> resolve(std::optional<std::string_view> video) {
    // Logging is set up again on each call so the warn filter is in place before capture begins
    // and warnings land in the captured stderr.
    ovrin::log::init(*ovrin::log::parse_filter("warn"), false);
    ::testing::internal::CaptureStderr();
    const VideoTier tier = resolve_video_tier(video);
    return {tier, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(ResolveVideoTier, OptionOverEnvironmentOverDefault) {
  struct Case {
    std::optional<std::string_view> option;
    const char* env;
    VideoTier expected;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, VideoTier::Gpu},
      {"cpu", nullptr, VideoTier::Cpu},
      {"gpu", "cpu", VideoTier::Gpu},
      {std::nullopt, "cpu", VideoTier::Cpu},
      {std::nullopt, "gpu", VideoTier::Gpu},
      {"cpu", "gpu", VideoTier::Cpu},
  };
  for (const auto& c : cases) {
    // Overwrite 1 replaces the value the previous case left; a null env clears it instead.
    if (c.env != nullptr) setenv("OVRIN_VIDEO", c.env, 1); else unsetenv("OVRIN_VIDEO");
    auto [tier, log] = resolve(c.option);
    EXPECT_EQ(tier, c.expected) << c.option.value_or("(none)") << " / " << (c.env ? c.env : "(unset)");
    // An accepted value, or no value at all, must log nothing.
    EXPECT_TRUE(log.empty()) << log;
  }
}

TEST_F(ResolveVideoTier, RejectedOptionWarnsAndLetsTheEnvironmentDecide) {
  setenv("OVRIN_VIDEO", "cpu", 1);
  // "CPU" is refused because matching is case-sensitive, so the environment's "cpu" decides.
  auto [tier, log] = resolve("CPU");
  EXPECT_EQ(tier, VideoTier::Cpu);
  EXPECT_NE(log.find("ovrin_sw: --video is not `gpu` or `cpu`; ignoring value=CPU"), std::string::npos) << log;
}

TEST_F(ResolveVideoTier, RejectedValuesFallBackToGpu) {
  // The leading space makes the environment value invalid too, so both sources warn and the GPU
  // default applies.
  setenv("OVRIN_VIDEO", " cpu", 1);
  auto [tier, log] = resolve("vulkan");
  EXPECT_EQ(tier, VideoTier::Gpu);
  EXPECT_NE(log.find("--video is not `gpu` or `cpu`; ignoring value=vulkan"), std::string::npos) << log;
  EXPECT_NE(log.find("OVRIN_VIDEO is not `gpu` or `cpu`; ignoring value=\" cpu\""), std::string::npos) << log;

  // An empty option is a value too, and is refused like any other.
  unsetenv("OVRIN_VIDEO");
  std::tie(tier, log) = resolve("");
  EXPECT_EQ(tier, VideoTier::Gpu);
  EXPECT_NE(log.find("--video is not"), std::string::npos) << log;
}

TEST_F(ResolveVideoTier, EnvironmentValueThatIsNotTextCountsAsUnset) {
  // This value is treated as unset without any warning, unlike the refused values above.
  setenv("OVRIN_VIDEO", "cp\xff", 1);
  auto [tier, log] = resolve(std::nullopt);
  EXPECT_EQ(tier, VideoTier::Gpu);
  EXPECT_TRUE(log.empty()) << log;
}

}  // namespace
}  // namespace ovrin::sw
