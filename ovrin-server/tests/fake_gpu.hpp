#pragma once
// A GPU that exists only in tests: its abilities are set by hand, its encoders record
// what they are handed and fail when told to.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/gpu_video.hpp"

namespace ovrin::server::testing {

// What every encoder made by one fake GPU shares with the test.
struct FakeGpuLog {
  std::vector<video::EncoderConfig> opened;
  std::vector<DmabufPicture> encoded;
  std::vector<bool> forced;
  std::vector<video::EncoderConfig> rates;  // bitrate, framerate, vbv_ms of each rate change
  // The next encodes' failures, in order; an empty entry encodes.
  std::deque<std::optional<std::string>> encode_failures;
  // Called first thing in every encode, on the encoding thread.
  std::function<void()> before_encode;
};

class FakeGpuEncoder final : public GpuVideoEncoder {
 public:
  FakeGpuEncoder(std::shared_ptr<FakeGpuLog> log, video::Chroma chroma) : log_(std::move(log)), chroma_(chroma) {}

  video::EncoderResult<video::EncodedFrame> encode(const DmabufPicture& picture, bool force_keyframe) override {
    if (log_->before_encode) log_->before_encode();
    log_->encoded.push_back(picture);
    log_->forced.push_back(force_keyframe);
    if (!log_->encode_failures.empty()) {
      auto failure = std::move(log_->encode_failures.front());
      log_->encode_failures.pop_front();
      if (failure) return tl::unexpected(video::EncoderError{video::EncoderError::Kind::Failed, *failure});
    }
    video::EncodedFrame frame;
    frame.main = {0, 0, 0, 1, 0x65};
    if (chroma_ == video::Chroma::Dual420) frame.aux = std::vector<std::uint8_t>{0, 0, 0, 1, 0x65};
    frame.keyframe = force_keyframe;
    return frame;
  }
  void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms) override {
    log_->rates.push_back(video::EncoderConfig{0, 0, bitrate, framerate, vbv_ms});
  }
  video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> reshaped(const video::EncoderConfig& config,
                                                                  video::Chroma chroma) const override {
    log_->opened.push_back(config);
    return std::make_unique<FakeGpuEncoder>(log_, chroma);
  }
  video::Chroma chroma() const override { return chroma_; }

 private:
  std::shared_ptr<FakeGpuLog> log_;
  video::Chroma chroma_;
};

class FakeGpu final : public GpuDevice {
 public:
  std::string name() const override { return "Fake GPU"; }
  std::string va_vendor() const override { return "fake va driver"; }
  vk::EncoderAbilities abilities() const override { return abilities_; }
  video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> new_encoder(const video::EncoderConfig& config,
                                                                     video::Chroma chroma) const override {
    log->opened.push_back(config);
    if (open_error) return tl::unexpected(*open_error);
    return std::make_unique<FakeGpuEncoder>(log, chroma);
  }

  vk::EncoderAbilities abilities_;
  std::optional<video::EncoderError> open_error;
  std::shared_ptr<FakeGpuLog> log = std::make_shared<FakeGpuLog>();
};

// A GPU whose VA-API encodes, with the given maxima (0: not reported).
inline std::shared_ptr<FakeGpu> va_gpu(std::uint32_t max_width = 4096, std::uint32_t max_height = 4096) {
  auto gpu = std::make_shared<FakeGpu>();
  gpu->abilities_.va_max_width = max_width;
  gpu->abilities_.va_max_height = max_height;
  return gpu;
}

inline GpuOpener opener_of(std::shared_ptr<FakeGpu> gpu) {
  return [gpu](const std::filesystem::path&) -> vk::Result<SharedGpu> { return gpu; };
}

}  // namespace ovrin::server::testing
