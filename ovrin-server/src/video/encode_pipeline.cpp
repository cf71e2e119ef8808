#include "video/encode_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <ovrin-log/log.hpp>
#include <ovrin-va/fit.hpp>

#include "log_targets.hpp"
#include "video/cpu_video_encoder.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

bool lists(const std::vector<proto::ChromaMode>& modes, proto::ChromaMode mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace

proto::ChromaMode wire_chroma(Chroma chroma) {
  return chroma == Chroma::Dual420 ? proto::ChromaMode::Dual420 : proto::ChromaMode::Single420;
}

EncoderCandidate cpu_encoder_candidate() { return EncoderCandidate{proto::VideoTier::Cpu, &open_cpu_encoder}; }

std::vector<EncoderCandidate> choose_video_tier(const SessionOptions& options) {
  const std::vector<EncoderCandidate> cpu_only{cpu_encoder_candidate()};
  if (options.video == proto::VideoTier::Cpu) {
    log_session.info("using the CPU video pipeline as requested");
    return cpu_only;
  }
  if (options.capture == hypr::capture::CaptureMode::Shm) {
    log_session.info("using the CPU video pipeline for wl_shm capture");
    return cpu_only;
  }
  struct stat st {};
  if (::stat(options.render_node.c_str(), &st) != 0) {
    log_session.warn("no render node; falling back to the CPU pipeline",
                     kv("render_node", options.render_node.string()));
    return cpu_only;
  }
  log_session.warn("no usable GPU; falling back to the CPU pipeline",
                   kv("error", "this build has no GPU video pipeline"));
  return cpu_only;
}

tl::expected<OpenedEncoder, Failure> open_video_encoder(std::span<const EncoderCandidate> candidates,
                                                       const video::EncoderConfig& config, video::Chroma chroma) {
  std::optional<video::EncoderError> last;
  for (const auto& candidate : candidates) {
    auto encoder = candidate.open(config, chroma);
    if (encoder) return OpenedEncoder{std::move(*encoder), candidate.tier};
    if (encoder.error().kind != video::EncoderError::Kind::Unsupported) {
      return tl::unexpected(Failure::caused_by(std::move(encoder.error())).context("create encoder"));
    }
    log_session.info("encoder unsupported; trying the next one", kv("error", encoder.error().text()));
    last = std::move(encoder.error());
  }
  auto failure = last ? Failure::caused_by(std::move(*last)) : Failure("no video encoder");
  return tl::unexpected(std::move(failure).context("create encoder"));
}

tl::expected<EncodePipeline, Failure> create_encode_pipeline(const SessionOptions& options,
                                                             std::span<const EncoderCandidate> candidates,
                                                             const proto::ClientCaps& caps, const ServedOutput& output,
                                                             std::uint32_t frame_rate) {
  // The CPU tier prefers a single 4:2:0 stream unless full chroma is asked for.
  const bool prefer_single = options.low_bandwidth || !options.full_chroma;
  const bool dual_ok = lists(caps.chroma, proto::ChromaMode::Dual420);
  const bool single_ok = lists(caps.chroma, proto::ChromaMode::Single420);
  const Chroma chroma = dual_ok && (!prefer_single || !single_ok) ? Chroma::Dual420 : Chroma::Single420;

  const auto limit = encoder_limit(kCpuEncoderMax, Size{caps.max_width, caps.max_height});
  if (!limit) return tl::unexpected(Failure(std::string(kNoUsableDimensions)));
  const Size stream = ovrin::va::fit_to_encoder_max(output.width, output.height, limit->width, limit->height);
  if (stream != Size{output.width, output.height}) {
    log_session.info("scaling the stream to the encoder maximum", kv("width", stream.width),
                     kv("height", stream.height));
  }

  RateController controller(static_cast<std::uint64_t>(stream.width) * stream.height, stream_count(chroma),
                            options.bitrate);
  const EncoderRate rate = controller.encoder_rate(frame_rate);
  const video::EncoderConfig config{stream.width, stream.height, rate.bitrate, frame_rate, 250};

  auto encoder = open_video_encoder(candidates, config, chroma);
  if (!encoder) return tl::unexpected(std::move(encoder.error()));
  return EncodePipeline{std::move(*encoder), std::move(controller), stream, *limit, config, chroma};
}

}  // namespace ovrin::server
