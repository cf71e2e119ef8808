#pragma once
// The video tier a session runs on and the encode pipeline it starts with.

#include <cstdint>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/messages.hpp"
#include "session/session_options.hpp"
#include "video/rate.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

enum class TierChoice { Cpu };
// Picks the tier and logs why. The CPU tier is the only one offered, so every request for
// the GPU falls back with its reason.
[[nodiscard]] TierChoice choose_video_tier(const SessionOptions& options);

struct EncodePipeline {
  sw::CpuEncoder encoder;
  RateController controller;
  Size stream;
  Size encoder_limit;
  sw::EncoderConfig config;
  Chroma chroma = Chroma::Single420;
};

[[nodiscard]] tl::expected<EncodePipeline, Failure> create_encode_pipeline(const SessionOptions& options,
                                                                           const proto::ClientCaps& caps,
                                                                           const ServedOutput& output,
                                                                           std::uint32_t frame_rate);

[[nodiscard]] proto::ChromaMode wire_chroma(Chroma chroma);

}  // namespace ovrin::server
