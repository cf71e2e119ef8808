// The tier choice and the pipeline creation with a fake GPU: which tier each situation
// gives, with its logged reason, the chroma and size each tier starts with, and the CPU
// retry of a GPU pipeline that cannot start.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <ovrin-log/log.hpp>

#include "fake_gpu.hpp"
#include "print.hpp"
#include "video/encode_pipeline.hpp"

namespace ovrin::server {
namespace {

using testing::FakeGpu;
using testing::opener_of;
using testing::va_gpu;
using proto::ChromaMode;
using proto::VideoTier;

// Runs `body` with the session's log captured.
template <class F>
std::string logged(F&& body) {
  // Logging is set up at info for ovrin_server before the capture starts, so the session's info
  // and warning lines that `body` writes to stderr land in the captured text.
  ovrin::log::init(*ovrin::log::parse_filter("ovrin_server=info"), false);
  ::testing::internal::CaptureStderr();
  body();
  auto text = ::testing::internal::GetCapturedStderr();
  // Logging goes back to a default Filter afterwards, so the info filter set above does not carry
  // into later cases.
  ovrin::log::init(ovrin::log::Filter{}, false);
  return text;
}

class EncodePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any file that exists passes the render-node check; the fake GPU opens on it.
    node_ = std::filesystem::temp_directory_path() / ("ovrin-render-node-" + std::to_string(::getpid()));
    std::ofstream(node_) << "";
    options_.render_node = node_;
  }
  void TearDown() override { std::filesystem::remove(node_); }

  std::filesystem::path node_;
  SessionOptions options_;
};

// Reduces the candidates to their tiers in order, so a case can compare the whole fallback order,
// such as {Gpu, Cpu}, in one check.
std::vector<VideoTier> tiers(const std::vector<EncoderCandidate>& candidates) {
  std::vector<VideoTier> out;
  for (const auto& c : candidates) out.push_back(c.tier);
  return out;
}

// Each case gives the requested tier, the capture mode, whether the render node exists and a GPU
// opener; it expects the candidate tiers that choose_video_tier returns and a line its log must
// contain.
TEST_F(EncodePipelineTest, EachSituationGivesItsTierAndItsReason) {
  auto no_encoder = std::make_shared<FakeGpu>();
  // A GPU whose VA-API reports no H.264 encode entry point; the "no encoder" case expects this
  // reason to be quoted in its warning.
  no_encoder->abilities_.va_can_encode =
      tl::unexpected(vk::Error::va(va::VaError{va::VaError::Unsupported{"no H.264 High encode entry point"}}));
  // Copies no_encoder, so VA-API encode still fails, and gives it a Vulkan maximum of 4096x2304;
  // this is what lets the "vulkan video" case still get the GPU tier.
  auto vulkan_only = std::make_shared<FakeGpu>(*no_encoder);
  vulkan_only->abilities_.vk_max = VkExtent2D{4096, 2304};
  // An opener that always fails; the "no gpu" case expects its error text, prefixed "va-api: ", in
  // the warning.
  const GpuOpener failing = [](const std::filesystem::path&) -> vk::Result<SharedGpu> {
    return tl::unexpected(vk::Error::va(va::VaError{va::VaError::NoDevice{"/dev/null is no render node"}}));
  };
  struct Case {
    const char* name;
    VideoTier video;
    hypr::capture::CaptureMode capture;
    bool node_exists;
    GpuOpener open;
    std::vector<VideoTier> tiers;
    std::string line;
  };
  const auto Auto = hypr::capture::CaptureMode::Auto;
  const std::vector<Case> cases = {
      {"cpu asked", VideoTier::Cpu, Auto, true, opener_of(va_gpu()), {VideoTier::Cpu},
       "info ovrin_server::session: using the CPU video pipeline as requested"},
      {"shm capture", VideoTier::Gpu, hypr::capture::CaptureMode::Shm, true, opener_of(va_gpu()), {VideoTier::Cpu},
       "info ovrin_server::session: using the CPU video pipeline for wl_shm capture"},
      {"no node", VideoTier::Gpu, Auto, false, opener_of(va_gpu()), {VideoTier::Cpu},
       "warning ovrin_server::session: no render node; falling back to the CPU pipeline "
       "render_node=/nonexistent/renderD199"},
      {"no gpu", VideoTier::Gpu, Auto, true, failing, {VideoTier::Cpu},
       "warning ovrin_server::session: no usable GPU; falling back to the CPU pipeline "
       "error=\"va-api: no VA-API device: /dev/null is no render node\""},
      {"no encoder", VideoTier::Gpu, Auto, true, opener_of(no_encoder), {VideoTier::Cpu},
       "warning ovrin_server::session: no VA-API or Vulkan Video H.264 encoder; falling back to the CPU pipeline "
       "gpu=\"Fake GPU\" why=\"va-api: unsupported: no H.264 High encode entry point\""},
      {"va-api", VideoTier::Gpu, Auto, true, opener_of(va_gpu()), {VideoTier::Gpu, VideoTier::Cpu},
       "info ovrin_server::session: using the GPU video pipeline gpu=\"Fake GPU\" va=\"fake va driver\" "
       "encoder=va-api"},
      {"vulkan video", VideoTier::Gpu, Auto, true, opener_of(vulkan_only), {VideoTier::Gpu, VideoTier::Cpu},
       "encoder=\"vulkan video\""},
  };
  for (const auto& c : cases) {
    SessionOptions options = options_;
    options.video = c.video;
    options.capture = c.capture;
    // The same missing path is expected in the "no node" warning, so the test sees which node was
    // checked.
    if (!c.node_exists) options.render_node = "/nonexistent/renderD199";
    bool opened = false;
    // Wraps the case's opener to record whether choose_video_tier tried to open a GPU at all.
    const GpuOpener open = [&](const std::filesystem::path& path) {
      opened = true;
      return c.open(path);
    };
    std::vector<EncoderCandidate> candidates;
    const auto log = logged([&] { candidates = choose_video_tier(options, open); });
    EXPECT_EQ(tiers(candidates), c.tiers) << c.name;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
    // A GPU is opened only when the GPU tier was asked for, capture is Auto and the node exists. A
    // CPU request, shm capture or a missing node decides before any open. "no encoder" does open,
    // then falls back.
    EXPECT_EQ(opened, c.video == VideoTier::Gpu && c.capture == Auto && c.node_exists) << c.name;
  }
}

// The cases show the rule: GPU alone gives Dual420; CPU gives Single420 unless full_chroma;
// low_bandwidth gives Single420 on either tier; a client offering only Dual420 gets Dual420 even
// when low bandwidth is asked for.
TEST_F(EncodePipelineTest, TheGpuTierPrefersFullChromaAndTheCpuTierASingleStream) {
  struct Case {
    bool gpu;
    bool full_chroma;
    bool low_bandwidth;
    std::vector<ChromaMode> offered;
    Chroma chosen;
  };
  const std::vector<ChromaMode> both{ChromaMode::Dual420, ChromaMode::Single420};
  const std::vector<ChromaMode> dual_only{ChromaMode::Dual420};
  const std::vector<Case> cases = {
      {true, false, false, both, Chroma::Dual420},       {false, false, false, both, Chroma::Single420},
      {false, true, false, both, Chroma::Dual420},       {true, false, true, both, Chroma::Single420},
      {false, true, true, both, Chroma::Single420},      {false, false, false, dual_only, Chroma::Dual420},
      {true, false, true, dual_only, Chroma::Dual420},
  };
  for (const auto& c : cases) {
    SessionOptions options = options_;
    options.full_chroma = c.full_chroma;
    options.low_bandwidth = c.low_bandwidth;
    auto gpu = va_gpu();
    // The CPU candidate, with no device, is always present; the GPU one is put in front of it so
    // it is tried first.
    std::vector<EncoderCandidate> candidates{{VideoTier::Cpu, nullptr}};
    if (c.gpu) candidates.insert(candidates.begin(), EncoderCandidate{VideoTier::Gpu, gpu});
    const proto::ClientCaps caps{{proto::VideoCodec::H264}, 1920, 1080, c.offered, {}};
    auto pipeline = create_encode_pipeline(options, candidates, caps, ServedOutput{"HEADLESS-1", 640, 480}, 30);
    ASSERT_TRUE(pipeline) << pipeline.error().full_text();
    const auto where = ::testing::Message() << "gpu " << c.gpu << " full " << c.full_chroma << " low "
                                            << c.low_bandwidth << " offered " << c.offered.size();
    EXPECT_EQ(pipeline->chroma, c.chosen) << where;
    // Checks the chroma both on the pipeline and on the encoder it opened, so that the two agree.
    EXPECT_EQ(pipeline->encoder.chroma(), c.chosen) << where;
    EXPECT_EQ(pipeline->encoder.tier(), c.gpu ? VideoTier::Gpu : VideoTier::Cpu) << where;
    // The pipeline keeps a GPU handle only when the GPU tier is in use.
    EXPECT_EQ(pipeline->gpu != nullptr, c.gpu) << where;
  }
}

// The output is 5120x2880 and the client allows 8192, but the fake GPU tops out at 2048x2048:
// keeping 16:9, the width becomes 2048 and the height 2048*2880/5120 = 1152.
TEST_F(EncodePipelineTest, TheGpuEncoderGetsTheStreamFittedToItsMaximum) {
  auto gpu = va_gpu(2048, 2048);
  const proto::ClientCaps caps{{proto::VideoCodec::H264}, 8192, 8192, {ChromaMode::Dual420}, {}};
  auto pipeline = create_encode_pipeline(options_, {{VideoTier::Gpu, gpu}, {VideoTier::Cpu, nullptr}}, caps,
                                         ServedOutput{"DP-1", 5120, 2880}, 30);
  ASSERT_TRUE(pipeline) << pipeline.error().full_text();
  EXPECT_EQ(pipeline->encoder_limit, (Size{2048, 2048}));
  EXPECT_EQ(pipeline->stream, (Size{2048, 1152}));
  // The fake GPU logs each encoder configuration it opened; exactly one is expected, with the
  // fitted size.
  ASSERT_EQ(gpu->log->opened.size(), 1u);
  const auto& config = gpu->log->opened.front();
  EXPECT_EQ(Size(config.width, config.height), (Size{2048, 1152}));
  EXPECT_EQ(config.framerate, 30u);
  EXPECT_EQ(config.vbv_ms, 250u);
  // The encoder is opened at half the controller's target, but never below 1: a target of 8000000
  // gives 4000000, and a target of 1 would shift to 0 and become 1.
  EXPECT_EQ(config.bitrate, std::max<std::uint32_t>(pipeline->controller.target_bitrate() >> 1, 1));
}

TEST_F(EncodePipelineTest, AGpuPipelineThatCannotStartIsCreatedAgainOnTheCpu) {
  auto gpu = va_gpu();
  // A Failed kind, not Unsupported, for the GPU encoder. The test expects create_encode_pipeline
  // to build the pipeline again on the CPU anyway.
  gpu->open_error = video::EncoderError{video::EncoderError::Kind::Failed, "va-api: vaCreateContext failed"};
  // Watches whether anything still owns the GPU once the pipeline is built, without keeping it
  // alive itself.
  std::weak_ptr<const GpuDevice> held = gpu;
  const proto::ClientCaps caps{{proto::VideoCodec::H264}, 1920, 1080, {ChromaMode::Dual420, ChromaMode::Single420}, {}};
  // The test's own pointer is moved into the list, and the list into the call, so the GPU's only
  // owners are inside create_encode_pipeline.
  std::vector<EncoderCandidate> candidates{{VideoTier::Gpu, std::move(gpu)}, {VideoTier::Cpu, nullptr}};
  // Starts from a placeholder failure, because the expected needs a value before the lambda
  // assigns the real result.
  tl::expected<EncodePipeline, Failure> pipeline = tl::unexpected(Failure("not run"));
  const auto log = logged([&] {
    pipeline = create_encode_pipeline(options_, std::move(candidates), caps, ServedOutput{"HEADLESS-1", 640, 480}, 30);
  });
  ASSERT_TRUE(pipeline) << pipeline.error().full_text();
  EXPECT_NE(log.find("warning ovrin_server::session: cannot start the GPU video pipeline; falling back to the CPU "
                     "pipeline error=\"create encoder: va-api: vaCreateContext failed\""),
            std::string::npos)
      << log;
  EXPECT_EQ(pipeline->encoder.tier(), VideoTier::Cpu);
  // The CPU retry gets Single420, as the CPU tier does without full_chroma, even though the client
  // also offered Dual420.
  EXPECT_EQ(pipeline->chroma, Chroma::Single420);
  EXPECT_FALSE(pipeline->gpu);
  EXPECT_TRUE(held.expired()) << "the GPU is let go of once its pipeline failed";
}

// The last candidate's failure is the result, with the encoder's own error, typed, as its
// cause: a caller can still tell an unsupported encoder from a failed one.
TEST_F(EncodePipelineTest, TheLastCandidatesFailureKeepsTheEncodersErrorAsItsCause) {
  using Kind = video::EncoderError::Kind;
  const proto::ClientCaps caps{{proto::VideoCodec::H264}, 1920, 1080, {ChromaMode::Single420}, {}};
  // With only a GPU candidate, its failure is the last one; both kinds give the same text, so only
  // the typed cause tells them apart.
  for (const Kind kind : {Kind::Unsupported, Kind::Failed}) {
    auto gpu = va_gpu();
    gpu->open_error = video::EncoderError{kind, "unsupported: 640x480 is too small"};
    auto pipeline = create_encode_pipeline(options_, {{VideoTier::Gpu, gpu}}, caps, ServedOutput{"DP-1", 640, 480}, 30);
    ASSERT_FALSE(pipeline);
    // The encoder's text is wrapped in a "create encoder" context.
    EXPECT_EQ(pipeline.error().full_text(), "create encoder: unsupported: 640x480 is too small");
    ASSERT_NE(pipeline.error().cause<video::EncoderError>(), nullptr);
    EXPECT_EQ(pipeline.error().cause<video::EncoderError>()->kind, kind);
  }
}

TEST_F(EncodePipelineTest, AClientWithoutUsableDimensionsFailsOnEitherTier) {
  // A width of 1 is not usable. Both tiers are offered, yet the result is this dimension failure,
  // not an encoder's error.
  const proto::ClientCaps caps{{proto::VideoCodec::H264}, 1, 1080, {ChromaMode::Single420}, {}};
  auto pipeline = create_encode_pipeline(options_, {{VideoTier::Gpu, va_gpu()}, {VideoTier::Cpu, nullptr}}, caps,
                                         ServedOutput{"HEADLESS-1", 640, 480}, 30);
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().full_text(), "client has no usable stream dimensions");
}

}  // namespace
}  // namespace ovrin::server
