#pragma once
// The CPU tier's H.264 encoder: one OpenH264 instance for Single420, a main and an aux
// instance for Dual420 (the aux stream carries the chroma the main stream's 4:2:0
// picture cannot).
//
// Used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <ovrin-proto/frames.hpp>

#include "ovrin-sw/cpu_codec_error.hpp"
#include "ovrin-sw/encoder_config.hpp"
#include "ovrin-sw/i420_planes.hpp"
#include "ovrin-sw/openh264_encoder.hpp"

namespace ovrin::sw {

struct CpuEncoder {
  Openh264Encoder main;
  std::optional<Openh264Encoder> aux;  // present exactly for Dual420
  // When the current instances were made; renewed by every re-creation.
  std::chrono::steady_clock::time_point created_at;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;    // bits per second, per stream, as in force
  std::uint32_t framerate = 0;  // as in force
  std::uint64_t frame_counter = 0;  // frames encoded so far
  // The conversion's outputs, kept from frame to frame (made at the first frame), so a
  // frame neither allocates nor clears tens of megabytes.
  ovrin::proto::I420Frame single_picture{};
  ovrin::proto::I420Pair dual_pictures{};

  [[nodiscard]] bool dual() const { return aux.has_value(); }
};

// One instance, or main and aux for Dual420; fails as new_openh264_encoder does.
[[nodiscard]] Result<CpuEncoder> new_cpu_encoder(const EncoderConfig& config, bool dual);

// Encodes one BGRA picture of the encoder's size whose rows start `stride` bytes apart
// (at least width x 4): converted to 4:2:0 for Single420, or to 4:4:4 and split into the
// main and aux pictures for Dual420, then encoded as by encode_cpu_pictures. A shorter
// stride, or a buffer that ends before the last row does, fails with Unsupported.
// The picture is read where it lies (a captured buffer in memory), never copied first.
[[nodiscard]] Result<EncodedFrame> encode_cpu_frame(CpuEncoder& encoder, std::span<const std::uint8_t> bgra,
                                                    std::size_t stride, bool force_keyframe);
// The same for a tightly packed picture (width x 4 bytes a row).
[[nodiscard]] Result<EncodedFrame> encode_cpu_frame(CpuEncoder& encoder, std::span<const std::uint8_t> bgra,
                                                    bool force_keyframe);

// Encodes one frame given as the already converted main and (Dual420) aux 4:2:0
// pictures. The timestamp is frame_counter x 1000 / max(framerate, 1) ms; a forced
// keyframe asks both instances for an IDR picture. `keyframe` follows the main picture.
[[nodiscard]] Result<EncodedFrame> encode_cpu_pictures(CpuEncoder& encoder, const I420Planes& main,
                                                       const I420Planes* aux, bool force_keyframe);

// Re-creates the instances for a new bitrate and frame rate (OpenH264 cannot change
// them in place), which makes the next picture an IDR. Does nothing when both equal the
// current ones. The new values are recorded only once the new instances exist; when
// they cannot be made a warning is logged and the old instances and values stay.
void set_cpu_encoder_rate(CpuEncoder& encoder, std::uint32_t bitrate, std::uint32_t framerate);

// set_cpu_encoder_rate with the current frame rate.
void set_cpu_encoder_bitrate(CpuEncoder& encoder, std::uint32_t bitrate);

}  // namespace ovrin::sw
