#pragma once
// The video tier a session runs on and the encode pipeline it starts with.

#include <cstdint>
#include <vector>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <ovrin-video/video_encoder.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/messages.hpp"
#include "session/session_options.hpp"
#include "video/cpu_video_encoder.hpp"
#include "video/gpu_video.hpp"
#include "video/rate.hpp"
#include "video/stream_encoder.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

// One entry of the encoder fallback list: the GPU tier on an opened GPU, or the CPU tier.
struct EncoderCandidate {
  proto::VideoTier tier = proto::VideoTier::Cpu;
  SharedGpu gpu;  // the GPU entry's device; none for the CPU entry
};

// Where a session's encoders come from: the GPU opened on a render node, and the CPU
// tier's encoder. The program takes the real ones; tests hand in stand-ins.
struct EncoderSources {
  GpuOpener open_gpu;
  CpuEncoderOpener open_cpu;
};
[[nodiscard]] EncoderSources real_encoder_sources();

// The tiers to try, in order, each reason for leaving the GPU out logged: the GPU when a
// render node exists, a GPU opens on it and it has an H.264 encoder, then the CPU tier.
[[nodiscard]] std::vector<EncoderCandidate> choose_video_tier(const SessionOptions& options,
                                                              const GpuOpener& open_gpu);

struct EncodePipeline {
  EncodePipeline(StreamEncoder encoder_, RateController controller_)
      : encoder(std::move(encoder_)), controller(std::move(controller_)) {}

  StreamEncoder encoder;
  RateController controller;
  SharedGpu gpu;  // held while the GPU tier runs
  CpuEncoderOpener open_cpu;  // for the CPU tier, now or after a fallback
  Size stream;
  Size encoder_limit;
  video::EncoderConfig config;
  Chroma chroma = Chroma::Single420;
};

// The pipeline on the first candidate that starts. A GPU pipeline that cannot start logs
// "cannot start the GPU video pipeline; falling back to the CPU pipeline", lets go of its
// GPU and hands over to the next candidate; the CPU tier's failure is the result.
[[nodiscard]] tl::expected<EncodePipeline, Failure> create_encode_pipeline(
    const SessionOptions& options, std::vector<EncoderCandidate> candidates, const proto::ClientCaps& caps,
    const ServedOutput& output, std::uint32_t frame_rate, const CpuEncoderOpener& open_cpu = open_cpu_encoder);

[[nodiscard]] proto::ChromaMode wire_chroma(Chroma chroma);

}  // namespace ovrin::server
