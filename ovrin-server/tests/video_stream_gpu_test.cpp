// The stream on the GPU tier with a fake GPU encoder and hand-made leases: how it moves to
// the CPU tier when the first GPU encode fails or a frame arrives in memory, and that a
// failure after one GPU frame ends the session instead.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <hypr-wl/channel.hpp>
#include <hypr-wl/worker.hpp>
#include <ovrin-log/log.hpp>

#include "fake_gpu.hpp"
#include "session/writer_task.hpp"
#include "test_leases.hpp"
#include "video_stream_waits.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;
using hypr::capture::thread::Cmd;
using testing::LeaseSpec;
using testing::test_lease;
namespace capture_cmd = hypr::capture::thread;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

// A GPU-tier stream on a 64x48 headless output whose capture thread is a recorder.
class GpuStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovrin::log::init(*ovrin::log::parse_filter("ovrin_server=info"), false);
    ::testing::internal::CaptureStderr();
    start_stream();
  }
  // A new stream on a new GPU, with a new capture recorder.
  void start_stream() {
    stream_.reset();
    gpu_ = testing::va_gpu();
    commands_ = std::make_shared<std::vector<Cmd>>();
    (void)written();
    const std::vector<EncoderCandidate> candidates{{proto::VideoTier::Gpu, gpu_}, {proto::VideoTier::Cpu, nullptr}};
    auto pipeline = create_encode_pipeline(options_, candidates, caps_, output_, 30);
    ASSERT_TRUE(pipeline) << pipeline.error().full_text();
    stream_.emplace(std::move(*pipeline), VideoLinks{writer_, output_, input_, instance_, caps_});
    auto [sender, receiver] = hypr::wl::make_channel<Cmd>();
    handle_commands_.emplace(std::move(receiver));
    stream_->attach_capture(hypr::capture::CaptureHandle(hypr::wl::WorkerHandle<Cmd>(std::move(sender))));
    stream_->request_first_frame(now_);
  }
  void TearDown() override {
    stream_.reset();
    const auto log = log_so_far();
    (void)::testing::internal::GetCapturedStderr();
    ovrin::log::init(ovrin::log::Filter{}, false);
    if (HasFailure()) std::cerr << log;
  }

  // Hands the stream a captured frame and runs frame steps well past its pacing until the
  // encoder has nothing left: each step queues what the encoder made.
  tl::expected<void, Failure> capture_and_step(const LeaseSpec& spec) {
    auto lease = test_lease(spec, commands_);
    auto item = stream_->handle_capture_item(CaptureItem{hypr::capture::CaptureEvent::Frame{std::move(lease)}});
    if (!item) return tl::unexpected(std::move(item.error()));
    now_ += 1s;
    auto step = stream_->run_frame_step(now_);
    while (step && stream_->encoding()) {
      if (!testing::wait_encoded(io_, *stream_)) return tl::unexpected(Failure("the encoder did not return"));
      step = stream_->run_frame_step(now_);
    }
    return step;
  }
  // The queued messages, taken off the queue as the writer would.
  std::vector<QueuedServerMsg> written() {
    std::vector<QueuedServerMsg> out;
    while (auto entry = writer_.queue.pop_front()) out.push_back(std::move(*entry));
    return out;
  }
  std::string log_so_far() {
    log_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log_;
  }
  // Counts the commands the leases and the capture handle sent.
  std::size_t count_commands(auto is) {
    for (auto& cmd : handle_commands_->drain()) commands_->push_back(cmd);
    return static_cast<std::size_t>(std::count_if(commands_->begin(), commands_->end(), is));
  }

  std::shared_ptr<testing::FakeGpu> gpu_;
  testing::CommandLog commands_;
  std::optional<hypr::wl::Receiver<Cmd>> handle_commands_;
  SessionOptions options_;
  proto::ClientCaps caps_{
      {proto::VideoCodec::H264}, 1920, 1080, {proto::ChromaMode::Dual420, proto::ChromaMode::Single420}, {}};
  ServedOutput output_{"HEADLESS-1", kWidth, kHeight, 1.0F, true};
  asio::io_context io_;
  WriterShared writer_{io_.get_executor()};
  InputService input_;
  hypr::ipc::HyprInstance instance_;
  std::optional<VideoStream> stream_;
  TimePoint now_ = Clock::now();
  std::string log_;
};

const proto::ServerMsg::VideoFrame* video_frame(const QueuedServerMsg& entry) {
  return std::get_if<proto::ServerMsg::VideoFrame>(&entry.message);
}
const proto::ServerMsg::StreamConfig* stream_config(const QueuedServerMsg& entry) {
  return std::get_if<proto::ServerMsg::StreamConfig>(&entry.message);
}

TEST_F(GpuStreamTest, AFirstGpuFailureMovesTheStreamToTheCpuTierForGood) {
  struct Case {
    const char* name;
    std::optional<std::string> encoder_failure;
    std::uint32_t fourcc;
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
    gpu_->log->encode_failures = {c.encoder_failure};
    ASSERT_TRUE(capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight, .fourcc = c.fourcc, .slot = 0}));

    EXPECT_NE(log_so_far().find("warning ovrin_server::session: the first GPU encode failed; falling back to the CPU "
                                "pipeline error=\"" + c.error + "\""),
              std::string::npos);
    EXPECT_EQ(count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::FallBackToShm>(cmd); }),
              1u);
    auto sent = written();
    ASSERT_EQ(sent.size(), 1u) << "the failed frame is not sent; the new stream is announced";
    ASSERT_TRUE(stream_config(sent[0]));
    EXPECT_EQ(stream_config(sent[0])->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
    EXPECT_EQ(stream_config(sent[0])->chroma, proto::ChromaMode::Dual420) << "the chroma in use stays";

    // A dmabuf of the old ring still on its way is given back unencoded.
    const auto encoded_before = gpu_->log->encoded.size();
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
    EXPECT_EQ(gpu_->log->encoded.size(), encoded_before);
  }
}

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
  EXPECT_EQ(gpu_->log->forced, std::vector<bool>{true});

  gpu_->log->encode_failures = {std::string("va-api: vaEndPicture failed")};
  auto step = capture_and_step(LeaseSpec{.width = kWidth, .height = kHeight, .slot = 1});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().full_text(), "encode a frame: va-api: vaEndPicture failed");
  EXPECT_EQ(count_commands([](const Cmd& cmd) { return std::holds_alternative<capture_cmd::FallBackToShm>(cmd); }),
            0u);
  EXPECT_EQ(log_so_far().find("falling back"), std::string::npos);
}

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
