#pragma once
// One OpenH264 encoder instance set up for screen content on the CPU tier.
//
// The instance writes Annex B access units in the Baseline profile with a BT.709
// limited-range colour description, size-limited slices, QP 12..35, bitrate rate
// control without frame skipping and no periodic IDR: its first picture is an IDR and
// later ones only when asked for. OpenH264 cannot change its rate in place; a new rate
// means a new instance (see set_cpu_encoder_rate).

#include <cstdint>
#include <memory>
#include <vector>

#include "ovrin-sw/cpu_codec_error.hpp"
#include "ovrin-sw/encoder_config.hpp"
#include "ovrin-sw/i420_planes.hpp"

class ISVCEncoder;

namespace ovrin::sw {

// The widest picture OpenH264 is asked to encode, landscape only.
inline constexpr std::uint32_t kOpenh264MaxWidth = 3840;
inline constexpr std::uint32_t kOpenh264MaxHeight = 2160;

struct EncodedPicture {
  std::vector<std::uint8_t> access_unit;  // every NAL unit of every layer, start codes included
  bool keyframe = false;                  // the picture is an IDR or I picture
};

class Openh264Encoder {
 public:
  Openh264Encoder(Openh264Encoder&&) noexcept = default;
  Openh264Encoder& operator=(Openh264Encoder&&) noexcept = default;
  ~Openh264Encoder() = default;

  [[nodiscard]] const EncoderConfig& config() const { return config_; }
  // The timestamp OpenH264 gave the last encoded picture (0 before the first).
  [[nodiscard]] std::uint64_t last_timestamp_ms() const { return last_timestamp_ms_; }

  // Makes the next encoded picture an IDR picture.
  void request_idr();

  // Encodes one picture stamped `timestamp_ms`. A picture of another size than the
  // instance's re-initialises the instance for that size first.
  [[nodiscard]] Result<EncodedPicture> encode(const I420Planes& picture, std::uint64_t timestamp_ms);

 private:
  struct Deleter {
    void operator()(ISVCEncoder* encoder) const noexcept;
  };

  Openh264Encoder(std::unique_ptr<ISVCEncoder, Deleter> handle, EncoderConfig config);
  [[nodiscard]] Result<void> initialise(std::uint32_t width, std::uint32_t height);

  friend Result<Openh264Encoder> new_openh264_encoder(const EncoderConfig& config);

  std::unique_ptr<ISVCEncoder, Deleter> handle_;
  EncoderConfig config_;
  std::uint32_t initialised_width_ = 0;
  std::uint32_t initialised_height_ = 0;
  std::uint64_t last_timestamp_ms_ = 0;
};

// Creates and initialises one instance for `config` (vbv_ms is not used). Sizes above
// 3840x2160 (either side; 2160x3840 too) and zero or odd sides fail with Unsupported.
[[nodiscard]] Result<Openh264Encoder> new_openh264_encoder(const EncoderConfig& config);

// The worker threads each instance runs: the processors this process may use, at most
// 4; 1 when that cannot be determined.
[[nodiscard]] int openh264_encoder_threads();

}  // namespace ovrin::sw
