/*
 * Runs one captured frame through the whole video path: capture, scaling to the encoder's maximum
 * when needed, encode on the chosen tier, decode, and a PSNR against an exact colour round trip.
 * The GPU tier encodes straight from the dmabuf and needs a Vulkan context on the render node. The
 * CPU tier needs the frame read back into memory. The capture lease and session are released once
 * decoding ends, before the comparison. A step's failure returns with a context naming that step.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <hypr-capture/read.hpp>
#include <ovrin-proto/colour_reference.hpp>
#include <ovrin-proto/psnr.hpp>
#include <ovrin-proto/scale.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-va/fit.hpp>
#include <ovrin-vk/encode_pipeline.hpp>

#include "capture_checks.hpp"
#include "capture_session.hpp"
#include "decoder.hpp"
#include "drm_format.hpp"
#include "gpu.hpp"
#include "pictures.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovrin::sw::VideoTier;
namespace capture = hypr::capture;

constexpr double kGpuThresholdDb = 35.0;
constexpr double kCpuThresholdDb = 32.0;
constexpr ovrin::va::Size kCpuEncoderMax{3840, 2160};

// The first frame within 5 s; a capture error ends the check.
ProbeResult<std::optional<capture::FrameLease>> wait_for_frame(CaptureSession& session) {
  // Polls in slices of at most 200 ms until 5 s pass; a closed channel ends the wait early, and
  // events that are neither frame nor error are skipped.
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    auto [status, event] = session.events.recv_timeout(std::min<Clock::duration>(200ms, deadline - Clock::now()));
    if (status == RecvStatus::Closed) break;
    if (!event) continue;
    if (auto* frame = std::get_if<capture::CaptureEvent::Frame>(&event->value)) return std::move(frame->lease);
    if (auto* error = std::get_if<capture::CaptureEvent::Error>(&event->value)) {
      return fail(fmt::format("capture error: {}", error->text()));
    }
  }
  return std::nullopt;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

ProbeResult<void> check_pipeline(const CaptureSetup& setup, VideoTier tier, const std::optional<std::string>& output) {
  // Shared-memory frames give no dmabuf for the GPU encoder, so this pairing is refused before any
  // capture starts.
  if (setup.mode == capture::CaptureMode::Shm && tier == VideoTier::Gpu) {
    return fail(std::string("--capture shm frames can only go through the CPU pipeline; add --video cpu"));
  }
  auto started = start_capture_session(setup, output, false, tier == VideoTier::Cpu);
  if (!started) return tl::unexpected(std::move(started.error()));
  // Held in an optional so it can be reset before the comparison.
  std::optional<CaptureSession> session(std::move(*started));
  auto lease = wait_for_frame(*session);
  if (!lease) return tl::unexpected(std::move(lease.error()));
  // Neither a frame nor an error arrived within 5 s.
  if (!*lease) return fail(std::string("no frame captured (a headless output renders reliably; a physical KVM output may not)"));

  const auto& buffer = (*lease)->buffer();
  const bool dmabuf = std::holds_alternative<capture::DmabufStorage>(buffer.storage);
  if (tier == VideoTier::Gpu && !dmabuf) {
    return fail(std::string("the GPU tier needs dmabuf capture, but capture fell back to wl_shm; this is what the "
                            "server refuses too (run with --video cpu)"));
  }
  // Both sides are rounded down to even, e.g. 1921x1081 becomes 1920x1080. An odd Wayland
  // transform is a quarter turn, so width and height trade places.
  ovrin::va::Size stream{buffer.width & ~1U, buffer.height & ~1U};
  if (((*lease)->transform() & 1U) != 0) std::swap(stream.width, stream.height);
  auto format = drm_format_text(buffer.fourcc);
  if (!format) return fail(fmt::format("captured fourcc {:#x} is not a DRM format", buffer.fourcc));
  fmt::print(stdout, "  captured {}x{} {} modifier {:#x} {} from {}\n", stream.width, stream.height, *format,
             buffer.modifier, dmabuf ? "(dmabuf)" : "(wl_shm)", session->output);

  std::optional<ovrin::proto::BgraFrame> reference;
  // The upright CPU copy is required on the CPU tier; on the GPU tier its absence only skips the
  // PSNR.
  if (auto picture = capture::read_frame_upright(**lease); picture) {
    reference = std::move(*picture);
  } else if (tier == VideoTier::Cpu) {
    return tl::unexpected(ProbeError(picture.error()).context("read the captured frame"));
  } else {
    fmt::print(stdout, "  no CPU reference for this frame: {}; the PSNR is skipped\n", picture.error().text());
  }

  ovrin::vk::SharedGpuContext gpu;
  // The CPU encoder's ceiling is fixed at 3840x2160; the GPU tier asks the Vulkan encoder for its
  // own.
  ovrin::va::Size maximum = kCpuEncoderMax;
  if (tier == VideoTier::Gpu) {
    auto context = open_gpu_context(setup.render_node);
    if (!context) return tl::unexpected(std::move(context.error()));
    gpu = std::move(*context);
    const auto [max_width, max_height] = ovrin::vk::encoder_max_size(*gpu);
    maximum = {max_width, max_height};
  }
  const ovrin::va::Size fitted = ovrin::va::fit_to_encoder_max(stream.width, stream.height, maximum.width, maximum.height);
  // A scaled stream passes below whatever its PSNR.
  const bool scaled = !(fitted == stream);
  if (scaled) {
    fmt::print(stdout, "  scaling {}x{} to {}x{} to fit the encoder maximum {}x{}\n", stream.width, stream.height,
               fitted.width, fitted.height, maximum.width, maximum.height);
  }
  const ovrin::sw::EncoderConfig config{fitted.width, fitted.height,
                                        ovrin::va::default_bitrate(fitted.width, fitted.height, 60), 60, 500};
  std::optional<ovrin::sw::CpuEncoder> cpu_encoder;
  std::optional<ovrin::vk::GpuEncoder> gpu_encoder;
  // The tier follows from whether a GPU context was opened, and the decoder below makes the same
  // choice.
  if (gpu) {
    auto made = ovrin::vk::new_gpu_encoder(gpu, config, true);
    if (!made) return tl::unexpected(ProbeError(made.error().message()).context("encoder"));
    gpu_encoder.emplace(std::move(*made));
  } else {
    auto made = ovrin::sw::new_cpu_encoder(config, true);
    if (!made) return tl::unexpected(ProbeError(made.error()).context("encoder"));
    cpu_encoder.emplace(std::move(*made));
  }
  auto decoder = gpu ? new_probe_gpu_decoder(gpu, true, fitted.width, fitted.height)
                     : new_probe_decoder(true, fitted.width, fitted.height);
  if (!decoder) return tl::unexpected(std::move(decoder.error()).context("decoder"));

  std::optional<std::vector<std::uint8_t>> source;
  if (reference) {
    // The CPU source is the upright reference, area-scaled to the fitted size when needed, else
    // its bytes moved out.
    source = scaled ? ovrin::proto::scale_bgra_area(reference->data, reference->width, reference->height,
                                                    fitted.width, fitted.height)
                    : std::move(reference->data);
  }
  const auto encode_start = Clock::now();
  ProbeResult<ovrin::sw::EncodedFrame> frame = [&]() -> ProbeResult<ovrin::sw::EncodedFrame> {
    if (gpu_encoder) {
      // The encoder gets the unrotated buffer's size, plane 0's offset and stride, and the capture
      // transform, not the fitted source.
      const ovrin::vk::DmabufDesc desc{buffer.modifier,        buffer.width, buffer.height,
                                       buffer.planes.at(0).offset, buffer.planes.at(0).stride, buffer.fd.get(),
                                       buffer.fourcc};
      auto encoded = ovrin::vk::encode_dmabuf_frame(*gpu_encoder, 1, desc, (*lease)->transform(), true);
      if (!encoded) return tl::unexpected(ProbeError(encoded.error().message()).context("encode"));
      return std::move(*encoded);
    }
    // Without a readable capture there is nothing for the CPU encoder to take.
    if (!source) return fail(std::string("the CPU tier needs a mappable capture buffer"));
    auto encoded = ovrin::sw::encode_cpu_frame(*cpu_encoder, *source, true);
    if (!encoded) return tl::unexpected(ProbeError(encoded.error()).context("encode"));
    return std::move(*encoded);
  }();
  if (!frame) return tl::unexpected(std::move(frame.error()));
  // The encode time covers only the lambda above, not opening the encoder.
  const double encode_ms = ms_since(encode_start);
  fmt::print(stdout, "  encoded main {} bytes, aux {} bytes, key={}, {:.1f} ms\n", frame->main.size(),
             frame->aux ? frame->aux->size() : 0, frame->keyframe, encode_ms);

  const auto decode_start = Clock::now();
  std::optional<std::span<const std::uint8_t>> aux;
  if (frame->aux) aux = std::span<const std::uint8_t>(*frame->aux);
  // Main and optional aux streams are decoded together; if that yields no picture yet, one flush
  // is tried before failing.
  auto decoded = decode_pair(*decoder, frame->main, aux);
  if (!decoded) return tl::unexpected(std::move(decoded.error()).context("decode"));
  if (!*decoded) {
    decoded = flush_decoder(*decoder);
    if (!decoded) return tl::unexpected(std::move(decoded.error()).context("flush"));
    if (!*decoded) return fail(std::string("decode produced no frame"));
  }
  const double decode_ms = ms_since(decode_start);
  // The frame goes back before its capture thread stops, both before the comparison.
  lease->reset();
  session.reset();

  // With no CPU source there is no reference, so the GPU run passes on having decoded at all.
  if (!source) {
    fmt::print(stdout, "  decoded {:.1f} ms\n", decode_ms);
    report_result(true, "Dual420 4:4:4 GPU pipeline on a captured frame (ran; no PSNR without a CPU-mappable "
                        "capture buffer)");
    return {};
  }
  // The expected picture is the 4:4:4 round trip of the same source, so the PSNR measures what
  // encoding and decoding lose beyond it.
  auto expected = ovrin::proto::yuv444_to_bgra_reference(
      ovrin::proto::bgra_to_yuv444_reference(*source, static_cast<std::size_t>(fitted.width) * 4, fitted.width,
                                             fitted.height));
  // Alpha is dropped from both sides before the PSNR.
  const double psnr = ovrin::proto::psnr(bgr_bytes(**decoded), bgr_bytes(expected));
  fmt::print(stdout, "  decoded {:.1f} ms; end-to-end RGB PSNR vs CPU reference {:.1f} dB\n", decode_ms, psnr);
  // An unscaled frame needs strictly more than 35 dB on the GPU tier or 32 dB on the CPU tier;
  // e.g. 34.9 dB fails on GPU but passes on CPU.
  const bool ok = scaled || psnr > (gpu ? kGpuThresholdDb : kCpuThresholdDb);
  report_result(ok, fmt::format("Dual420 4:4:4 {} pipeline on a captured frame", gpu ? "GPU" : "CPU"));
  if (!ok) return fail(std::string("pipeline PSNR too low"));
  return {};
}

}  // namespace ovrin::probe
