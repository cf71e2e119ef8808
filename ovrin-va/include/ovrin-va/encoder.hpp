#pragma once
// The GPU tier's H.264 encoder: High profile, progressive, one slice, I and P pictures
// with one reference, an IDR only at the start, on request or when no reference is left,
// constant bitrate over the caller's VBV window, and headers written by this library.
//
// One owner drives it from one thread, one picture in flight: fill `input`, submit,
// read the coded data, repeat. Rate changes may come at any time between pictures and
// reach the driver with the next submit.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <ovrin-sw/encoder_config.hpp>

#include "ovrin-va/display.hpp"
#include "ovrin-va/encoder_params.hpp"
#include "ovrin-va/objects.hpp"

namespace ovrin::va {

using sw::EncoderConfig;

struct RateSettings {
  std::uint32_t bitrate = 0;    // bit/s
  std::uint32_t framerate = 0;  // at least 1
  std::uint32_t vbv_ms = 0;     // at least 20

  friend bool operator==(const RateSettings&, const RateSettings&) = default;
};

struct ReferenceSlot {
  bool valid = false;
  std::uint32_t frame_num = 0;
  std::uint32_t poc = 0;
};

struct VaEncoder {
  VaEncoder(VaEncoder&&) = default;
  VaEncoder& operator=(VaEncoder&&) = delete;
  // Waits for the input surface first, so no encode still uses what is released.
  ~VaEncoder();

  // Released in the reverse of this order: display reference, config, context, input,
  // refs, coded buffer, then the plain values.
  std::vector<std::uint8_t> sps_nal;     // escaped Annex B SPS with a four-byte start code
  std::vector<std::uint8_t> pps_nal;     // escaped Annex B PPS
  std::vector<std::uint8_t> packed_sps;  // the same without emulation prevention (the driver escapes)
  std::vector<std::uint8_t> packed_pps;
  Sps sps;
  Pps pps;
  EncoderConfig current;  // the settings in force (rate part clamped)
  std::uint32_t rc_mode = VA_RC_CBR;
  std::optional<RateSettings> pending_rate;
  // A rate change taken by a submit that failed: its buffers go out with the next one.
  bool rate_unsent = false;
  std::array<ReferenceSlot, 2> slots{};
  std::optional<std::size_t> last_slot;
  std::uint32_t frame_num = 0;
  std::uint16_t idr_pic_id = 0;
  std::uint32_t poc = 0;
  bool started = false;

  VaBuffer coded_data;
  std::array<VaSurface, 2> refs;
  VaSurface input;
  VaContext context;
  VaConfig config;
  SharedVaDisplay display;

 private:
  friend Result<VaEncoder> new_va_encoder(SharedVaDisplay display, const Caps& caps, const EncoderConfig& config);
  VaEncoder() = default;
};

// One submitted picture whose coded data has not been read; dropping it releases its
// parameter buffers.
struct PendingEncode {
  std::vector<VaBuffer> buffers;  // in submission order
  bool keyframe = false;
};

struct CodedAccessUnit {
  std::vector<std::uint8_t> bytes;  // Annex B, SPS and PPS in front on a keyframe
  bool keyframe = false;
};

// Unsupported when the caps cannot encode, a side is zero or odd, or the coded size
// passes the driver's maximum (4096 where not reported).
[[nodiscard]] Result<VaEncoder> new_va_encoder(SharedVaDisplay display, const Caps& caps, const EncoderConfig& config);
[[nodiscard]] Result<PendingEncode> submit_va_encode(VaEncoder& encoder, bool force_keyframe);
[[nodiscard]] Result<CodedAccessUnit> read_va_coded(VaEncoder& encoder, PendingEncode pending);
// Waits until no encode uses the input surface any more (errors are dropped); runs first
// when an encoder is dropped.
void settle_va_encoder(VaEncoder& encoder);
// Queues a rate change for the next submit (framerate at least 1, VBV at least 20 ms).
// While one is queued: the same values again change nothing, the values in force cancel
// it, anything else replaces it.
void set_va_encoder_rate(VaEncoder& encoder, std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms);

}  // namespace ovrin::va
