// ovrin-server whose CPU encoder a test can hold at the start of a frame, to see what the
// session does while a frame is with the encoder. With OVRIN_TEST_ENCODE_HOLD naming a
// file: while that file exists, each encode first creates the same name plus ".held" and
// waits until the file is gone. Everything else is the real program.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "program.hpp"
#include "video/cpu_video_encoder.hpp"

namespace ovrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far past anything a test waits for: a test that never lets go still ends.
constexpr auto kHoldLimit = 120s;

class HeldEncoder final : public video::VideoEncoder {
 public:
  HeldEncoder(std::unique_ptr<video::VideoEncoder> encoder, fs::path hold)
      : encoder_(std::move(encoder)), hold_(std::move(hold)) {}

  video::EncoderResult<video::EncodedFrame> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                                   bool force_keyframe) override {
    std::error_code ignored;
    if (fs::exists(hold_, ignored)) {
      std::ofstream(fs::path(hold_.string() + ".held")).put('\n');
      const auto limit = std::chrono::steady_clock::now() + kHoldLimit;
      while (fs::exists(hold_, ignored) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    }
    return encoder_->encode(bgra, stride, force_keyframe);
  }
  void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms, TimePoint now) override {
    encoder_->set_rate(bitrate, framerate, vbv_ms, now);
  }
  video::EncoderResult<std::unique_ptr<video::VideoEncoder>> reshaped(const video::EncoderConfig& config,
                                                                      video::Chroma chroma) const override {
    auto next = encoder_->reshaped(config, chroma);
    if (!next) return tl::unexpected(std::move(next.error()));
    return std::make_unique<HeldEncoder>(std::move(*next), hold_);
  }
  video::Chroma chroma() const override { return encoder_->chroma(); }

 private:
  std::unique_ptr<video::VideoEncoder> encoder_;
  fs::path hold_;
};

// The program's CPU encoders, each held while `hold` exists.
CpuEncoderOpener held_cpu_encoders(fs::path hold) {
  return [hold = std::move(hold)](const video::EncoderConfig& config,
                                  video::Chroma chroma) -> video::EncoderResult<std::unique_ptr<video::VideoEncoder>> {
    auto encoder = open_cpu_encoder(config, chroma);
    if (!encoder) return tl::unexpected(std::move(encoder.error()));
    return std::make_unique<HeldEncoder>(std::move(*encoder), hold);
  };
}

}  // namespace
}  // namespace ovrin::server

int main(int argc, char** argv) {
  auto encoders = ovrin::server::real_encoder_sources();
  if (const char* hold = std::getenv("OVRIN_TEST_ENCODE_HOLD")) encoders.open_cpu = ovrin::server::held_cpu_encoders(hold);
  return ovrin::server::server_main(argc, argv, std::move(encoders));
}
