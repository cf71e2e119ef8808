/*
 * Wraps an OpenH264-based CPU encoder as a VideoEncoder: open_cpu_encoder builds the encoder and
 * the wrapper, encode passes frames through and converts library errors into encoder errors, and
 * set_rate and reshaped decide how rate and shape changes reach the encoder.
 */
#include "video/cpu_video_encoder.hpp"

#include <ovrin-sw/cpu_encoder.hpp>

#include "video/rate.hpp"

namespace ovrin::server {
namespace {

using video::EncoderError;

// Only an Unsupported library error stays Unsupported; every other kind becomes Failed, and the
// library's text is kept.
EncoderError encoder_error(const sw::CpuCodecError& error) {
  const auto kind = error.kind == sw::CpuCodecError::Kind::Unsupported ? EncoderError::Kind::Unsupported
                                                                        : EncoderError::Kind::Failed;
  return EncoderError{kind, error.text()};
}

class CpuVideoEncoder final : public video::VideoEncoder {
 public:
  explicit CpuVideoEncoder(sw::CpuEncoder encoder) : encoder_(std::move(encoder)) {}

  video::EncoderResult<video::EncodedFrame> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                                   bool force_keyframe) override {
    auto encoded = sw::encode_cpu_frame(encoder_, bgra, stride, force_keyframe);
    if (!encoded) return tl::unexpected(encoder_error(encoded.error()));
    return std::move(*encoded);
  }

  // OpenH264 cannot change its rate in place: the instances are rebuilt, and only when
  // the change is worth a new IDR picture.
  void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms, TimePoint now) override {
    // Both rates carry the same vbv_ms, so whether to rebuild rests on bitrate, frame rate and the
    // encoder's creation time.
    const EncoderRate current{encoder_.bitrate, encoder_.framerate, vbv_ms};
    const EncoderRate wanted{bitrate, framerate, vbv_ms};
    if (cpu_encoder_needs_rebuild(current, encoder_.created_at, wanted, now)) {
      sw::set_cpu_encoder_rate(encoder_, bitrate, framerate);
    }
  }

  // Opens a separate encoder for the new config and chroma and leaves this one as it is.
  video::EncoderResult<std::unique_ptr<video::VideoEncoder>> reshaped(const video::EncoderConfig& config,
                                                                      video::Chroma chroma) const override {
    return open_cpu_encoder(config, chroma);
  }

  // A dual encoder reports Dual420, any other Single420.
  video::Chroma chroma() const override { return encoder_.dual() ? video::Chroma::Dual420 : video::Chroma::Single420; }

 private:
  sw::CpuEncoder encoder_;
};

}  // namespace

video::EncoderResult<std::unique_ptr<video::VideoEncoder>> open_cpu_encoder(const video::EncoderConfig& config,
                                                                             video::Chroma chroma) {
  auto encoder = sw::new_cpu_encoder(config, chroma == video::Chroma::Dual420);
  if (!encoder) return tl::unexpected(encoder_error(encoder.error()));
  return std::make_unique<CpuVideoEncoder>(std::move(*encoder));
}

}  // namespace ovrin::server
