#pragma once
// A video stream on the GPU tier driven by hand: a fake GPU whose encoder can be held at a
// gate, hand-made leases, a capture thread that only records its commands, and the
// writer's queue read as the writer would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <hypr-wl/channel.hpp>
#include <hypr-wl/worker.hpp>
#include <ovrin-log/log.hpp>

#include "encode_gate.hpp"
#include "fake_gpu.hpp"
#include "session/writer_task.hpp"
#include "test_leases.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server::testing {

using namespace std::chrono_literals;
using hypr::capture::thread::Cmd;

// Runs `io` (the stream's executor) until the encoder has made the frame it was given,
// or a limit far past any encode passed; whether it did.
inline bool wait_encoded(asio::io_context& io, VideoStream& stream,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stream.encoded()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    asio::co_spawn(io, stream.encoded_ready(), asio::detached);
    io.restart();
    io.run_for(left);
  }
  return true;
}

inline constexpr std::uint32_t kWidth = 64;
inline constexpr std::uint32_t kHeight = 48;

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
    gpu_ = va_gpu();
    gpu_->log->before_encode = [gate = gate_] { gate->pass(); };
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
    gate_->open();
    stream_.reset();
    const auto log = log_so_far();
    (void)::testing::internal::GetCapturedStderr();
    ovrin::log::init(ovrin::log::Filter{}, false);
    if (HasFailure()) std::cerr << log;
  }

  // Hands the stream a captured frame and runs frame steps well past its pacing until the
  // encoder has nothing left: each step queues what the encoder made.
  tl::expected<void, Failure> capture_and_step(const LeaseSpec& spec) {
    if (auto handed = capture(spec); !handed) return handed;
    now_ += 1s;
    auto step = stream_->run_frame_step(now_);
    while (step && stream_->encoding()) step = finish_step();
    return step;
  }
  // Hands the stream a captured frame.
  tl::expected<void, Failure> capture(const LeaseSpec& spec) {
    auto lease = test_lease(spec, commands_);
    auto item = stream_->handle_capture_item(CaptureItem{hypr::capture::CaptureEvent::Frame{std::move(lease)}});
    if (!item) return tl::unexpected(std::move(item.error()));
    return {};
  }
  // Hands the stream a captured frame and runs the frame step that gives it to the
  // encoder, which then waits at the closed gate.
  ::testing::AssertionResult hand_over_held(const LeaseSpec& spec) {
    gate_->close();
    if (!capture(spec)) return ::testing::AssertionFailure() << "the capture was refused";
    now_ += 1s;
    if (auto step = stream_->run_frame_step(now_); !step) return ::testing::AssertionFailure() << step.error().full_text();
    if (!stream_->encoding()) return ::testing::AssertionFailure() << "no frame went to the encoder";
    if (!gate_->encoder_waits()) return ::testing::AssertionFailure() << "the encoder never began";
    return ::testing::AssertionSuccess();
  }
  // Waits for the encoder to return its frame, then runs the frame step that takes it.
  tl::expected<void, Failure> finish_step() {
    if (!wait_encoded(io_, *stream_)) return tl::unexpected(Failure("the encoder did not return"));
    return stream_->run_frame_step(now_);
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

  std::shared_ptr<EncodeGate> gate_ = std::make_shared<EncodeGate>();
  std::shared_ptr<FakeGpu> gpu_;
  CommandLog commands_;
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

inline const proto::ServerMsg::VideoFrame* video_frame(const QueuedServerMsg& entry) {
  return std::get_if<proto::ServerMsg::VideoFrame>(&entry.message);
}
inline const proto::ServerMsg::StreamConfig* stream_config(const QueuedServerMsg& entry) {
  return std::get_if<proto::ServerMsg::StreamConfig>(&entry.message);
}


}  // namespace ovrin::server::testing
