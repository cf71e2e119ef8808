#pragma once
// The video tier a session runs on and the encode pipeline it starts with.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <ovrin-video/video_encoder.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/messages.hpp"
#include "session/session_options.hpp"
#include "video/rate.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

// One entry of the encoder fallback list.
struct EncoderCandidate {
  proto::VideoTier tier;
  video::EncoderResult<std::unique_ptr<video::VideoEncoder>> (*open)(const video::EncoderConfig& config,
                                                                     video::Chroma chroma);
};

// The CPU tier's entry: OpenH264.
[[nodiscard]] EncoderCandidate cpu_encoder_candidate();

// The encoders to try, in order, each reason for leaving a tier out logged: a GPU encoder
// first when a render node and a GPU context exist, then the CPU tier. No GPU encoder is
// offered, so a request for the GPU falls back with its reason.
[[nodiscard]] std::vector<EncoderCandidate> choose_video_tier(const SessionOptions& options);

// The first candidate that opens. One that answers Unsupported hands over to the next;
// one that fails ends the attempt.
struct OpenedEncoder {
  std::unique_ptr<video::VideoEncoder> encoder;
  proto::VideoTier tier;
};
[[nodiscard]] tl::expected<OpenedEncoder, Failure> open_video_encoder(std::span<const EncoderCandidate> candidates,
                                                                     const video::EncoderConfig& config,
                                                                     video::Chroma chroma);

struct EncodePipeline {
  OpenedEncoder encoder;
  RateController controller;
  Size stream;
  Size encoder_limit;
  video::EncoderConfig config;
  Chroma chroma = Chroma::Single420;
};

[[nodiscard]] tl::expected<EncodePipeline, Failure> create_encode_pipeline(
    const SessionOptions& options, std::span<const EncoderCandidate> candidates, const proto::ClientCaps& caps,
    const ServedOutput& output, std::uint32_t frame_rate);

[[nodiscard]] proto::ChromaMode wire_chroma(Chroma chroma);

}  // namespace ovrin::server
