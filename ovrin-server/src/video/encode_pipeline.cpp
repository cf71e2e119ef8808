/*
 * Picks the video tier for a session and builds its first encode pipeline. choose_video_tier
 * returns a fallback list, GPU first when a render node exists, a GPU opens on it and it has an
 * H.264 encoder, then CPU. create_encode_pipeline tries each candidate through create_on, which
 * picks the chroma mode, fits the stream to the tighter of the encoder's and the client's maximum,
 * derives the rate and opens the encoder. A GPU candidate that fails is logged and released before
 * the next one is tried.
 */
#include "video/encode_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <ovrin-log/log.hpp>
#include <ovrin-va/fit.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

bool lists(const std::vector<proto::ChromaMode>& modes, proto::ChromaMode mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// The GPU entry of the fallback list, or none with the reason logged.
SharedGpu usable_gpu(const SessionOptions& options, const GpuOpener& open_gpu) {
  // A missing render node is caught here, before open_gpu is called.
  struct stat st {};
  if (::stat(options.render_node.c_str(), &st) != 0) {
    log_session.warn("no render node; falling back to the CPU pipeline",
                     kv("render_node", options.render_node.string()));
    return nullptr;
  }
  auto gpu = open_gpu(options.render_node);
  if (!gpu) {
    log_session.warn("no usable GPU; falling back to the CPU pipeline", kv("error", gpu.error().message()));
    return nullptr;
  }
  // gpu holds a pointer to the device, hence the double dereference.
  const auto& device = **gpu;
  if (gpu_encoder_available(device)) {
    log_session.info("using the GPU video pipeline", kv("gpu", device.name()), kv("va", device.va_vendor()),
                     kv("encoder", std::string(gpu_encoder_backend(device))));
    return std::move(*gpu);
  }
  // The VA check's error text goes into the log only when the check itself failed; otherwise the
  // reason is left empty.
  const auto va_check = device.abilities().va_can_encode;
  log_session.warn("no VA-API or Vulkan Video H.264 encoder; falling back to the CPU pipeline",
                   kv("gpu", device.name()), kv("why", va_check ? std::string() : va_check.error().message()));
  return nullptr;
}

tl::expected<EncodePipeline, Failure> create_on(const EncoderCandidate& candidate, const SessionOptions& options,
                                                const proto::ClientCaps& caps, const ServedOutput& output,
                                                std::uint32_t frame_rate, const CpuEncoderOpener& open_cpu) {
  // The CPU tier prefers a single 4:2:0 stream unless full chroma is asked for; the GPU
  // tier prefers full chroma unless the link is known to be thin.
  const bool prefer_single = options.low_bandwidth || (!candidate.gpu && !options.full_chroma);
  const bool dual_ok = lists(caps.chroma, proto::ChromaMode::Dual420);
  const bool single_ok = lists(caps.chroma, proto::ChromaMode::Single420);
  // Dual420 needs the client to list it, and then wins unless single is preferred and also listed.
  // Caps listing both on the CPU tier give Single420; caps listing only Dual420 give Dual420 even
  // when single is preferred; caps listing neither give Single420.
  const Chroma chroma = dual_ok && (!prefer_single || !single_ok) ? Chroma::Dual420 : Chroma::Single420;

  const Size encoder_max = candidate.gpu ? gpu_encoder_max_size(*candidate.gpu) : kCpuEncoderMax;
  const auto limit = encoder_limit(encoder_max, Size{caps.max_width, caps.max_height});
  // No usable limit means no dimensions can be encoded, and the candidate fails.
  if (!limit) return tl::unexpected(Failure(std::string(kNoUsableDimensions)));
  const Size stream = ovrin::va::fit_to_encoder_max(output.width, output.height, limit->width, limit->height);
  if (stream != Size{output.width, output.height}) {
    log_session.info("scaling the stream to the encoder maximum", kv("width", stream.width),
                     kv("height", stream.height));
  }

  // The controller is sized by the stream's pixel count, widened to 64 bits so that width times
  // height cannot overflow, and by the number of streams the chroma mode uses.
  RateController controller(static_cast<std::uint64_t>(stream.width) * stream.height, stream_count(chroma),
                            options.bitrate);
  const EncoderRate rate = controller.encoder_rate(frame_rate);
  const video::EncoderConfig config{stream.width, stream.height, rate.bitrate, frame_rate, 250};

  // A null candidate gpu makes this open the CPU encoder through open_cpu.
  auto encoder = create_stream_encoder(candidate.gpu, config, chroma, open_cpu);
  if (!encoder) return tl::unexpected(Failure::caused_by(std::move(encoder.error())).context("create encoder"));
  EncodePipeline pipeline(std::move(*encoder), std::move(controller));
  pipeline.gpu = candidate.gpu;
  pipeline.open_cpu = open_cpu;
  pipeline.stream = stream;
  pipeline.encoder_limit = *limit;
  pipeline.config = config;
  pipeline.chroma = chroma;
  return pipeline;
}

}  // namespace

EncoderSources real_encoder_sources() { return EncoderSources{real_gpu_opener(), open_cpu_encoder}; }

proto::ChromaMode wire_chroma(Chroma chroma) {
  return chroma == Chroma::Dual420 ? proto::ChromaMode::Dual420 : proto::ChromaMode::Single420;
}

std::vector<EncoderCandidate> choose_video_tier(const SessionOptions& options, const GpuOpener& open_gpu) {
  const EncoderCandidate cpu{proto::VideoTier::Cpu, nullptr};
  if (options.video == proto::VideoTier::Cpu) {
    log_session.info("using the CPU video pipeline as requested");
    return {cpu};
  }
  if (options.capture == hypr::capture::CaptureMode::Shm) {
    log_session.info("using the CPU video pipeline for wl_shm capture");
    return {cpu};
  }
  // The CPU entry always follows the GPU entry, so a GPU that fails later still has a fallback.
  if (auto gpu = usable_gpu(options, open_gpu)) return {EncoderCandidate{proto::VideoTier::Gpu, std::move(gpu)}, cpu};
  return {cpu};
}

tl::expected<EncodePipeline, Failure> create_encode_pipeline(const SessionOptions& options,
                                                             std::vector<EncoderCandidate> candidates,
                                                             const proto::ClientCaps& caps, const ServedOutput& output,
                                                             std::uint32_t frame_rate, const CpuEncoderOpener& open_cpu) {
  // Example with GPU then CPU: a GPU failure at i=0 is logged, its GPU released and the loop moves
  // on to i=1, whose result is returned whether it succeeds or fails.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto pipeline = create_on(candidates[i], options, caps, output, frame_rate, open_cpu);
    // Returns on success, on a CPU entry's failure, or on the last entry, so only a failed GPU
    // entry that is not last falls through.
    if (pipeline || !candidates[i].gpu || i + 1 == candidates.size()) return pipeline;
    log_session.warn("cannot start the GPU video pipeline; falling back to the CPU pipeline",
                     kv("error", pipeline.error().full_text()));
    candidates[i].gpu.reset();
  }
  // Reached only when the candidate list is empty.
  return tl::unexpected(Failure("no video encoder").context("create encoder"));
}

}  // namespace ovrin::server
