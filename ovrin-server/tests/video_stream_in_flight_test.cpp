// A frame with the encoder while the stream changes under it: the encoder works on its own
// thread, held here at a gate, and whatever the session does meanwhile (a new stream, the
// move to the CPU tier, a new rate, a keyframe request) takes effect for the next frame,
// never for a frame of a stream that is gone.

#include <gtest/gtest.h>

#include "gpu_stream_fixture.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;
using hypr::capture::thread::Cmd;
using testing::GpuStreamTest;
using testing::LeaseSpec;
using testing::kHeight;
using testing::kWidth;
using testing::stream_config;
using testing::video_frame;
namespace capture_cmd = hypr::capture::thread;

TEST_F(GpuStreamTest, ANewStreamWhileAFrameEncodesDropsThatFrameAndShowsItsPictureOnTheNewOne) {
  ASSERT_TRUE(hand_over_held(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 0}));
  EXPECT_EQ(count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::Frame>(cmd); }), 2u)
      << "the next capture is asked for as soon as the frame is with the encoder";

  // The client's window halves: a new encoder and its announcement while the old one works.
  ASSERT_EQ(stream_->show_view(Size{kWidth / 2, kHeight / 2}, now_), Reconfigured::Accepted);
  stream_->send_stream_config();
  gate_->open();
  auto step = finish_step();
  while (step && stream_->encoding()) step = finish_step();
  ASSERT_TRUE(step) << step.error().full_text();

  const auto sent = written();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(stream_config(sent[0]));
  EXPECT_EQ(stream_config(sent[0])->width, kWidth / 2);
  const auto* frame = video_frame(sent[1]);
  ASSERT_TRUE(frame) << "the picture of the dropped frame is shown on the new stream";
  EXPECT_EQ(frame->frame_id, 0u);
  EXPECT_TRUE(frame->keyframe);
  ASSERT_EQ(frame->damage.size(), 1u);
  EXPECT_EQ(frame->damage[0].width, static_cast<std::int32_t>(kWidth / 2)) << "a frame of the old stream was sent";
  EXPECT_EQ(gpu_->log->encoded.size(), 2u);
  EXPECT_EQ(gpu_->log->forced, (std::vector<bool>{true, true}));
}

// The capture after the one with the encoder is taken while it encodes; until the encoder
// is free no other is asked for, since it would only replace the waiting one.
TEST_F(GpuStreamTest, OneCaptureIsTakenWhileAFrameEncodesAndItIsEncodedNext) {
  const auto frame_requests = [&] {
    return count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::Frame>(cmd); });
  };
  ASSERT_TRUE(hand_over_held(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 0}));
  EXPECT_EQ(frame_requests(), 2u);
  ASSERT_TRUE(capture(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 1}));
  ASSERT_TRUE(stream_->run_frame_step(now_));
  EXPECT_EQ(frame_requests(), 2u) << "a capture was asked for while one waited for the encoder";

  gate_->open();
  ASSERT_TRUE(finish_step());
  ASSERT_EQ(written().size(), 1u);
  now_ += 1s;
  ASSERT_TRUE(stream_->run_frame_step(now_));
  ASSERT_TRUE(stream_->encoding());
  EXPECT_EQ(frame_requests(), 3u) << "the next capture is asked for as the waiting one goes to the encoder";
  ASSERT_TRUE(finish_step());
  ASSERT_EQ(gpu_->log->encoded.size(), 2u);
  EXPECT_EQ(gpu_->log->encoded[1].identity, capture_buffer_identity(1, 1));
}

// The first GPU encode fails while a newer dmabuf capture waits: the stream moves to the
// CPU tier, and neither tier ever encodes that capture.
TEST_F(GpuStreamTest, AFailedFirstGpuEncodeLeavesTheCaptureWaitingMeanwhileUnencoded) {
  gpu_->log->encode_failures = {std::string("va-api: vaEndPicture failed")};
  ASSERT_TRUE(hand_over_held(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 0}));
  ASSERT_TRUE(capture(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 1}));
  ASSERT_TRUE(stream_->run_frame_step(now_));
  EXPECT_TRUE(written().empty()) << "nothing is queued while the encoder has the frame";

  gate_->open();
  ASSERT_TRUE(finish_step());
  EXPECT_FALSE(stream_->encoding());
  auto sent = written();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(stream_config(sent[0]));
  EXPECT_EQ(stream_config(sent[0])->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
  EXPECT_EQ(count_commands([](const Cmd& cmd) {
              const auto* release = std::get_if<capture_cmd::Release>(&cmd);
              return release && release->slot == 1;
            }),
            1u);

  ASSERT_TRUE(capture_and_step(LeaseSpec{.dmabuf = false, .width = kWidth, .height = kHeight}));
  sent = written();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(video_frame(sent[0]));
  EXPECT_TRUE(video_frame(sent[0])->keyframe);
  EXPECT_EQ(video_frame(sent[0])->frame_id, 0u);
  EXPECT_EQ(gpu_->log->encoded.size(), 1u);
}

// The encoder takes a new rate between frames, on its own thread, with the frame after it:
// never while it encodes.
TEST_F(GpuStreamTest, ARateGivenWhileAFrameEncodesReachesTheEncoderWithTheNextFrame) {
  ASSERT_TRUE(hand_over_held(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 0}));
  const auto rates = gpu_->log->rates.size();
  ASSERT_EQ(stream_->reconfigure_stream(0, now_), Reconfigured::Accepted);
  gate_->open();
  ASSERT_TRUE(finish_step());
  EXPECT_EQ(gpu_->log->rates.size(), rates) << "a rate was set on the encoder between its frames' hand-overs";
  ASSERT_EQ(written().size(), 1u);

  ASSERT_TRUE(hand_over_held(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 1}));
  EXPECT_EQ(gpu_->log->encoded.size(), 1u);
  EXPECT_GT(gpu_->log->rates.size(), rates) << "the rate did not come before the next frame";
  gate_->open();
  ASSERT_TRUE(finish_step());
}

// A keyframe request while the still picture is refined is answered from that picture
// right after, even when that refinement was the last one.
TEST_F(GpuStreamTest, AKeyframeRequestedDuringARefinementIsAnsweredFromTheStillPicture) {
  ASSERT_TRUE(capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight}));
  ASSERT_EQ(written().size(), 1u);

  gate_->close();
  now_ += 1s;
  ASSERT_TRUE(stream_->run_frame_step(now_));
  ASSERT_TRUE(stream_->encoding()) << "no refinement began";
  ASSERT_TRUE(gate_->encoder_waits());
  proto::ClientMsg::RequestKeyframe request;
  (void)stream_->take(request);
  gate_->open();
  ASSERT_TRUE(finish_step());
  auto sent = written();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(video_frame(sent[0]));
  EXPECT_FALSE(video_frame(sent[0])->keyframe) << "the refinement was handed over before the request";

  // Once the writer has taken that frame, the answer is due at once.
  ASSERT_TRUE(stream_->refine_due()) << "the request was not answered";
  ASSERT_TRUE(stream_->run_frame_step(now_));
  ASSERT_TRUE(stream_->encoding());
  ASSERT_TRUE(finish_step());
  sent = written();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(video_frame(sent[0]));
  EXPECT_TRUE(video_frame(sent[0])->keyframe);
  EXPECT_EQ(gpu_->log->forced, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace ovrin::server
