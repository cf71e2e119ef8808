#pragma once
// Frame-rate arithmetic and the plans of a stream change (a ladder step, a resize, the
// switch to the CPU tier).
//
// A stream change is computed first and committed only once the new encoder exists.
// The session, on its thread:
//
//   StreamPlan plan = plan_stream(current_stream_state, level, controller);
//   if (!plan.new_encoder) {
//     frame_rate = plan.frame_rate;              // only the rate changes
//     apply plan.encoder_rate to the encoder;    // accepted
//   } else {
//     encoder = create_stream_encoder(ctx, {plan.stream, plan.encoder_rate...},
//                                     plan.chroma == Chroma::Dual420);
//     if (refused) {                             // rejected: nothing of the plan is used;
//       log warn "encoder rejected the size; keeping the current one";
//     } else {                                   // accepted: commit everything together
//       controller.commit_bounds(plan.bounds);
//       frame_rate = plan.frame_rate; stream = plan.stream; chroma = plan.chroma; ...
//     }
//   }
//   then ladder.commit(step) or ladder.refuse(step, now) for a ladder step (ladder.hpp).
//
// Until then the old encoder keeps running with the old bounds, target and frame rate, so
// a refused encoder never leaves the controller sized for a stream that does not exist.

#include <cstdint>
#include <optional>

#include "video/rate.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

// 1 / max(frame_rate, 1) seconds.
[[nodiscard]] Duration frame_interval(std::uint32_t frame_rate) noexcept;

// The encode-time average after one more encode of `encode_us` microseconds.
[[nodiscard]] double update_encode_average(double average_us, double encode_us) noexcept;

// Frames per second the encoder keeps up with, with 10 % to spare: 60 without a
// measurement, else 1000000 / (average x 1.1) truncated into 5..60.
[[nodiscard]] std::uint32_t sustainable_frame_rate(double average_us) noexcept;

// The frame rate after an encode: min(sustainable, the level's cap) within 1..60, taken
// only when it differs from `current` by more than 15 %. None: keep `current`. A new
// rate goes to the encoder (controller.encoder_rate(new_rate)).
[[nodiscard]] std::optional<std::uint32_t> adapted_frame_rate(std::uint32_t current,
                                                              double average_us,
                                                              std::uint32_t level) noexcept;

// What a stream change reads of the session.
struct StreamState {
  Size view;                // the size the client shows the whole output at
  Size encoder_limit;       // the largest stream size for this client and encoder
  Size stream;              // the size being encoded now
  Chroma chroma = Chroma::Single420;         // chroma in use
  Chroma chroma_chosen = Chroma::Single420;  // chroma chosen at set-up
  bool single_ok = false;                    // the client lists Single420
  double encode_average_us = 0.0;
};

struct StreamPlan {
  std::uint32_t level = 0;
  std::uint32_t frame_rate = 30;
  Chroma chroma = Chroma::Single420;
  Size stream;
  // False: size and chroma stay, only the rate changes (always accepted).
  bool new_encoder = false;
  // The controller's bounds for the planned stream; commit_bounds() them on acceptance.
  RateBounds bounds;
  // Bitrate per stream, frame rate and VBV for the (new or current) encoder.
  EncoderRate encoder_rate;
};

// The stream for ladder `level` and the session's current view: frame rate
// min(level cap, sustainable) in 1..60, the set-up chroma unless the level drops full
// chroma and the client takes Single420, the view scaled by the level's scale and fitted
// to the encoder limit. Changes nothing.
[[nodiscard]] StreamPlan plan_stream(const StreamState& state, std::uint32_t level,
                                     const RateController& controller);

// The CPU-tier rebuild after the GPU tier failed: the CPU encoder's limit for this
// client, the view fitted to it, the stream at the current ladder level, bounds for the
// chroma in use and the encoder rate at the current frame rate. None when the client's
// maxima leave no usable size (kNoUsableDimensions). Changes nothing; commit_bounds()
// once the CPU encoder exists.
struct CpuSwitchPlan {
  Size encoder_limit;
  Size view;
  Size stream;
  RateBounds bounds;
  EncoderRate encoder_rate;
};
[[nodiscard]] std::optional<CpuSwitchPlan> plan_cpu_switch(Size view, Size client_max,
                                                           std::uint32_t level, Chroma chroma,
                                                           std::uint32_t frame_rate,
                                                           const RateController& controller);

// The numbers of a StreamConfig announcement (the session adds codec, pipeline and the
// empty extradata). Also sets the session's frame-rate cap (fps_cap).
struct StreamAnnouncement {
  Chroma chroma = Chroma::Single420;
  Size stream;
  Size view;
  std::uint32_t scale_milli = 0;
  std::uint32_t fps_cap = 0;
};
[[nodiscard]] StreamAnnouncement announce_stream(Size stream, Size view, Chroma chroma,
                                                 std::uint32_t level, Size output,
                                                 float output_scale) noexcept;

}  // namespace ovrin::server
