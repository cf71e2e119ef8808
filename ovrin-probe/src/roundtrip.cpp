/*
 * Runs the codec round trip. Each synthetic stripe frame is encoded on the CPU, decoded by the
 * probe decoder and compared by RGB PSNR with reference_round_trip of its source. The comparison,
 * plus PNG dumps when OVRIN_VK_DUMP is set, runs on an async thread while the next frame is coded.
 * At most one comparison is in flight, and settle collects it and prints its line before any other
 * output or return. Sources wait in a deque until the decoder yields a picture, so delayed
 * pictures still meet their sources in order.
 */
#include "roundtrip.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ovrin-proto/psnr.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-va/fit.hpp>

#include "decoder.hpp"
#include "gpu.hpp"
#include "pictures.hpp"
#include "png.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

using Clock = std::chrono::steady_clock;
using ovrin::sw::VideoTier;
using Picture = std::vector<std::uint8_t>;

// Any tier other than Gpu shows as "Cpu".
const char* tier_name(VideoTier tier) { return tier == VideoTier::Gpu ? "Gpu" : "Cpu"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// RGB PSNR of a decoded BGRA picture against the exact colour path's result for its source.
double rgb_psnr(const Picture& source, const Picture& decoded, const RoundtripOptions& o) {
  // The reference is recomputed for each comparison, on the checking thread.
  return ovrin::proto::psnr(bgr_bytes(reference_round_trip(source, o.width, o.height, o.dual)), bgr_bytes(decoded));
}

ProbeResult<void> dump_pictures(const std::filesystem::path& dir, std::uint64_t index, const Picture& source,
                                const Picture& decoded, const RoundtripOptions& o) {
  // Frame 3 gives src3.png for the source and out3.png for the decoded picture.
  for (const auto& [name, picture] : {std::pair{"src", &source}, std::pair{"out", &decoded}}) {
    auto written = write_png(dir / fmt::format("{}{}.png", name, index), o.width, o.height, bgra_to_rgb(*picture));
    if (!written) return fail(written.error());
  }
  return {};
}

// One decoded frame being compared with its source on a thread of its own while the next
// frame goes through the codec; its line is printed once the comparison is collected, so
// the report reads exactly as if everything ran in turn.
struct FrameCheck {
  std::uint64_t index = 0;
  std::size_t main_bytes = 0;
  std::size_t aux_bytes = 0;
  bool keyframe = false;
  double encode_ms = 0;
  double decode_ms = 0;
  std::future<ProbeResult<double>> psnr;
};

// The pictures are moved into the task, but o and dump_dir are captured by reference. settle runs
// on every path out of run_roundtrip, so the task finishes while both still exist.
std::future<ProbeResult<double>> start_check(Picture source, Picture decoded, std::uint64_t index,
                                             const RoundtripOptions& o,
                                             const std::optional<std::filesystem::path>& dump_dir) {
  return std::async(std::launch::async, [source = std::move(source), decoded = std::move(decoded), index, &o,
                                         &dump_dir]() -> ProbeResult<double> {
    const double psnr = rgb_psnr(source, decoded, o);
    if (dump_dir) {
      if (auto dumped = dump_pictures(*dump_dir, index, source, decoded, o); !dumped) {
        return tl::unexpected(std::move(dumped.error()));
      }
    }
    return psnr;
  });
}

}  // namespace

ProbeResult<void> run_roundtrip(const RoundtripOptions& o) {
  // Without an explicit bitrate, uses four times the VA default for this size at 60 fps; the
  // config below passes it per stream.
  const std::uint32_t bitrate = o.bitrate.value_or(4 * ovrin::va::default_bitrate(o.width, o.height, 60));
  const ovrin::sw::EncoderConfig config{o.width, o.height, bitrate, 60, 500};
  const VideoTier decode_tier = o.decode.value_or(o.encode);

  // The GPU context is only opened and then released at the end of the block. A failure to open it
  // is reported before the GPU pipelines are refused below.
  if (o.encode == VideoTier::Gpu || decode_tier == VideoTier::Gpu) {
    auto context = open_gpu_context(o.render_node);
    if (!context) return tl::unexpected(std::move(context.error()));
  }
  fmt::print(stdout, "  encode={} decode={} dual={} frame_delay_ms={}\n", tier_name(o.encode), tier_name(decode_tier),
             o.dual, o.frame_delay_ms);

  if (o.encode == VideoTier::Gpu) return fail(std::string(kNoGpuEncodePipeline));
  auto encoder = ovrin::sw::new_cpu_encoder(config, o.dual);
  if (!encoder) return fail(encoder.error());
  if (decode_tier == VideoTier::Gpu) return fail(std::string(kNoGpuDecodePipeline));
  auto decoder = new_probe_decoder(o.dual, o.width, o.height);
  if (!decoder) return tl::unexpected(std::move(decoder.error()));

  const char* dump_env = std::getenv("OVRIN_VK_DUMP");
  const std::optional<std::filesystem::path> dump_dir =
      dump_env != nullptr ? std::optional<std::filesystem::path>(dump_env) : std::nullopt;

  std::deque<Picture> pending;  // encoded sources not yet matched with a decoded picture
  std::uint64_t decoded = 0;
  // Starts at the maximum so the first comparison replaces it. If nothing is decoded it stays
  // there: the PSNR line passes while the decoded-count line fails.
  double min_psnr = std::numeric_limits<double>::max();
  std::uint64_t total_bytes = 0;
  std::optional<FrameCheck> in_flight;

  // Collects the comparison in flight and prints its line; called before anything else is
  // printed or returned.
  auto settle = [&]() -> ProbeResult<void> {
    if (!in_flight) return {};
    auto check = std::move(*in_flight);
    in_flight.reset();
    auto psnr = check.psnr.get();
    if (!psnr) return tl::unexpected(std::move(psnr.error()));
    min_psnr = std::min(min_psnr, *psnr);
    fmt::print(stdout, "  frame {}: main {} aux {} bytes key={} enc {:.2f} ms dec {:.2f} ms rgb psnr {:.1f} dB\n",
               check.index, check.main_bytes, check.aux_bytes, check.keyframe, check.encode_ms, check.decode_ms,
               *psnr);
    return {};
  };
  auto settled_error = [&](ProbeError error) -> ProbeResult<void> {
    if (auto earlier = settle(); !earlier) return earlier;
    return tl::unexpected(std::move(error));
  };

  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < o.frames; ++i) {
    pending.push_back(stripe_frame(o.width, o.height, static_cast<std::int32_t>(i)));
    // With 10 frames, the bitrate drops to a quarter at frame 3 and is restored at frame 6. With 1
    // frame, both happen at frame 0 in that order. settle runs first so the bitrate line follows
    // the previous frame's line.
    if (o.adapt && (i == o.frames / 3 || i == (o.frames * 2) / 3)) {
      if (auto r = settle(); !r) return r;
      if (i == o.frames / 3) {
        fmt::print(stdout, "  bitrate -> {}\n", bitrate / 4);
        ovrin::sw::set_cpu_encoder_bitrate(*encoder, bitrate / 4);
      }
      if (i == (o.frames * 2) / 3) {
        fmt::print(stdout, "  bitrate -> {}\n", bitrate);
        ovrin::sw::set_cpu_encoder_bitrate(*encoder, bitrate);
      }
    }
    // A keyframe is forced halfway, for example at frame 5 of 10, and checked after decoding.
    const bool force = i == o.frames / 2;

    const auto encode_start = Clock::now();
    // pending.back() is the source pushed at the top of this iteration.
    auto frame = ovrin::sw::encode_cpu_frame(*encoder, pending.back(), force);
    if (!frame) return settled_error(ProbeError(frame.error()).context(fmt::format("encode frame {}", i)));
    const double encode_ms = ms_since(encode_start);
    const std::size_t aux_bytes = frame->aux ? frame->aux->size() : 0;
    total_bytes += frame->main.size() + aux_bytes;

    // The delay sits between the two timers, so it counts in neither encode_ms nor decode_ms but
    // does count in the end-to-end rate.
    if (o.frame_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.frame_delay_ms));

    const auto decode_start = Clock::now();
    std::optional<std::span<const std::uint8_t>> aux;
    if (frame->aux) aux = std::span<const std::uint8_t>(*frame->aux);
    auto picture = decode_pair(*decoder, frame->main, aux);
    if (!picture) return settled_error(std::move(picture.error()).context(fmt::format("decode frame {}", i)));
    const double decode_ms = ms_since(decode_start);

    if (i == 0 && !frame->keyframe) return settled_error(ProbeError("first packet is not a keyframe"));
    if (force && !frame->keyframe) return settled_error(ProbeError("forced keyframe was not honoured"));

    // The previous frame's line is printed before this frame's "no output yet" line or a new
    // check, which keeps a single check in flight.
    if (auto r = settle(); !r) return r;
    // The decoder is holding pictures back. The source stays in pending so the next picture is
    // matched with the oldest source.
    if (!*picture) {
      fmt::print(stdout, "  frame {}: no output yet\n", i);
      continue;
    }
    Picture matched = std::move(pending.front());
    pending.pop_front();
    ++decoded;
    // The picture is paired with the oldest pending source, while the sizes, times and index are
    // those of the frame just encoded.
    in_flight = FrameCheck{i,         frame->main.size(), aux_bytes, frame->keyframe, encode_ms, decode_ms,
                           start_check(std::move(matched), std::move(**picture), i, o, dump_dir)};
  }
  if (auto r = settle(); !r) return r;

  // A picture released by the flush is matched with the oldest pending source. It is compared here
  // without a printed line or a dump, and at most one is taken.
  auto last = flush_decoder(*decoder);
  if (!last) return tl::unexpected(std::move(last.error()));
  if (*last && !pending.empty()) {
    ++decoded;
    min_psnr = std::min(min_psnr, rgb_psnr(pending.front(), **last, o));
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate divides all frames by the whole time since the loop began, including delays,
  // comparisons and the flush.
  fmt::print(stdout, "  {} frames, {} bytes, {:.1f} fps end to end\n", o.frames, total_bytes,
             static_cast<double>(o.frames) / seconds);
  report_result(decoded == o.frames, fmt::format("decoded {}/{} frames", decoded, o.frames));
  report_result(min_psnr > 30.0, fmt::format("min RGB PSNR {:.1f} dB", min_psnr));
  // Written as !(min_psnr > 30.0) so that a NaN PSNR also fails.
  if (decoded != o.frames || !(min_psnr > 30.0)) return fail(std::string("codec round-trip failed"));
  return {};
}

}  // namespace ovrin::probe
