// The stream on the GPU tier with a fake GPU encoder and hand-made leases: how it moves to
// the CPU tier when the first GPU encode fails or a frame arrives in memory, and that a
// failure after one GPU frame ends the session instead.

#include <gtest/gtest.h>

#include "gpu_stream_fixture.hpp"

namespace ovrin::server {
namespace {

using hypr::capture::thread::Cmd;
using testing::GpuStreamTest;
using testing::LeaseSpec;
using testing::kHeight;
using testing::kWidth;
using testing::stream_config;
using testing::video_frame;
namespace capture_cmd = hypr::capture::thread;

// Each case starts a stream, then makes its first GPU frame fail, either through an encoder error
// or through a capture fourcc that has no DRM format; both must end on the CPU tier with the same
// steps.
TEST_F(GpuStreamTest, AFirstGpuFailureMovesTheStreamToTheCpuTierForGood) {
  struct Case {
    const char* name;
    // With no encoder failure set, the error in that case comes from the capture fourcc alone.
    std::optional<std::string> encoder_failure;
    std::uint32_t fourcc;
    // The error text expected, quoted, inside the warning logged at the fallback.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"encoder", "va-api: vaEndPicture failed", hypr::capture::kFourccXrgb8888,
       "encode a frame: va-api: vaEndPicture failed"},
      {"fourcc", std::nullopt, 0x20202020, "capture fourcc 0x20202020 is not a DRM format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_stream();
    // Set before the first capture, so the failure hits the stream's very first GPU encode, the
    // only one allowed to fall back.
    gpu_->log->encode_failures = {c.encoder_failure};
    ASSERT_TRUE(capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight, .fourcc = c.fourcc, .slot = 0}));

    EXPECT_NE(log_so_far().find("warning ovrin_server::session: the first GPU encode failed; falling back to the CPU "
                                "pipeline error=\"" + c.error + "\""),
              std::string::npos);
    // Exactly one FallBackToShm reaches the capture thread, so capture is switched to wl_shm once
    // per fallback.
    EXPECT_EQ(count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::FallBackToShm>(cmd); }),
              1u);
    auto sent = written();
    ASSERT_EQ(sent.size(), 1u) << "the failed frame is not sent; the new stream is announced";
    ASSERT_TRUE(stream_config(sent[0]));
    EXPECT_EQ(stream_config(sent[0])->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
    EXPECT_EQ(stream_config(sent[0])->chroma, proto::ChromaMode::Dual420) << "the chroma in use stays";

    // A dmabuf of the old ring still on its way is given back unencoded.
    const auto encoded_before = gpu_->log->encoded.size();
    // Slot 1 with generation 1 is a dmabuf from the GPU ring captured before the switch; it must
    // be released with no encode and produce no output.
    ASSERT_TRUE(capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 1, .generation = 1}));
    EXPECT_EQ(gpu_->log->encoded.size(), encoded_before);
    EXPECT_EQ(count_commands([](const Cmd& cmd) {
                const auto* release = std::get_if<capture_cmd::Release>(&cmd);
                return release && release->slot == 1;
              }),
              1u);
    EXPECT_TRUE(written().empty());

    // The first wl_shm frame is encoded on the CPU tier, as a keyframe.
    ASSERT_TRUE(capture_and_step(LeaseSpec{.dmabuf = false, .width = kWidth, .height = kHeight}));
    sent = written();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(video_frame(sent[0]));
    EXPECT_TRUE(video_frame(sent[0])->keyframe);
    EXPECT_EQ(video_frame(sent[0])->frame_id, 0u);
    EXPECT_GT(video_frame(sent[0])->aux_len, 0u);
    // The GPU encoder's count is unchanged, which shows the keyframe came from the CPU tier.
    EXPECT_EQ(gpu_->log->encoded.size(), encoded_before);
  }
}

// Once one GPU frame has gone out, an encode error is returned from the step as a session error:
// no FallBackToShm is sent and no fallback warning is logged.
TEST_F(GpuStreamTest, AGpuFailureAfterOneGpuFrameEndsTheSession) {
  const auto announced = stream_->stream_config();
  const auto* config = std::get_if<proto::ServerMsg::StreamConfig>(&announced);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Gpu));
  EXPECT_EQ(config->chroma, proto::ChromaMode::Dual420);

  ASSERT_TRUE(capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 0}));
  auto sent = written();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(video_frame(sent[0]));
  EXPECT_TRUE(video_frame(sent[0])->keyframe);
  // The fake encoder records, per encode, whether a keyframe was forced; only the first frame has
  // been encoded so far.
  EXPECT_EQ(gpu_->log->forced, std::vector<bool>{true});

  gpu_->log->encode_failures = {std::string("va-api: vaEndPicture failed")};
  auto step = capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 1});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().full_text(), "encode a frame: va-api: vaEndPicture failed");
  EXPECT_EQ(count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::FallBackToShm>(cmd); }),
            0u);
  EXPECT_EQ(log_so_far().find("falling back"), std::string::npos);
}

// A wl_shm lease on a GPU stream changes tiers with no GPU encode at all: one step writes the CPU
// StreamConfig first and then the frame as a keyframe.
TEST_F(GpuStreamTest, AFrameInMemoryMovesTheStreamToTheCpuTier) {
  ASSERT_TRUE(capture_and_step(LeaseSpec{.dmabuf = false, .width = kWidth, .height = kHeight}));
  EXPECT_NE(log_so_far().find("warning ovrin_server::session: capture fell back to wl_shm; falling back to the CPU "
                              "pipeline"),
            std::string::npos);
  EXPECT_TRUE(gpu_->log->encoded.empty());
  auto sent = written();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(stream_config(sent[0]));
  EXPECT_EQ(stream_config(sent[0])->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
  ASSERT_TRUE(video_frame(sent[1]));
  EXPECT_TRUE(video_frame(sent[1])->keyframe);
  EXPECT_EQ(count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::FallBackToShm>(cmd); }),
            0u) << "capture is in wl_shm already";
}

}  // namespace
}  // namespace ovrin::server
