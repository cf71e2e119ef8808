#include "roundtrip.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ovrin-proto/psnr.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-va/bitrate.hpp>

#include "decoder.hpp"
#include "gpu.hpp"
#include "pictures.hpp"
#include "png.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

using Clock = std::chrono::steady_clock;
using ovrin::sw::VideoTier;

const char* tier_name(VideoTier tier) { return tier == VideoTier::Gpu ? "Gpu" : "Cpu"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// RGB PSNR of a decoded BGRA picture against the reference for its source.
double rgb_psnr(const std::vector<std::uint8_t>& source, const std::vector<std::uint8_t>& decoded,
                const RoundtripOptions& o) {
  auto reference = reference_round_trip(source, o.width, o.height, o.dual);
  return ovrin::proto::psnr(bgr_bytes(reference), bgr_bytes(decoded));
}

ProbeResult<void> dump_pictures(const std::filesystem::path& dir, std::uint64_t index,
                                const std::vector<std::uint8_t>& source, const std::vector<std::uint8_t>& decoded,
                                const RoundtripOptions& o) {
  for (const auto& [name, picture] : {std::pair{"src", &source}, std::pair{"out", &decoded}}) {
    auto written = write_png(dir / fmt::format("{}{}.png", name, index), o.width, o.height, bgra_to_rgb(*picture));
    if (!written) return fail(written.error());
  }
  return {};
}

}  // namespace

ProbeResult<void> run_roundtrip(const RoundtripOptions& o) {
  const std::uint32_t bitrate =
      o.bitrate.value_or(4 * ovrin::va::default_bitrate(o.width, o.height, 60));
  const ovrin::sw::EncoderConfig config{o.width, o.height, bitrate, 60, 500};
  const VideoTier decode_tier = o.decode.value_or(o.encode);

  if (o.encode == VideoTier::Gpu || decode_tier == VideoTier::Gpu) {
    auto context = open_gpu_context(o.render_node);
    if (!context) return tl::unexpected(std::move(context.error()));
  }
  fmt::print(stdout, "  encode={} decode={} dual={} frame_delay_ms={}\n", tier_name(o.encode), tier_name(decode_tier),
             o.dual, o.frame_delay_ms);

  auto encoder = ovrin::sw::new_cpu_encoder(config, o.dual);
  if (!encoder) return fail(encoder.error());
  auto decoder = new_probe_decoder(o.dual, o.width, o.height);
  if (!decoder) return tl::unexpected(std::move(decoder.error()));

  const char* dump_env = std::getenv("OVRIN_VK_DUMP");
  const std::optional<std::filesystem::path> dump_dir =
      dump_env != nullptr ? std::optional<std::filesystem::path>(dump_env) : std::nullopt;

  std::deque<std::vector<std::uint8_t>> pending;
  std::uint64_t decoded = 0;
  double min_psnr = std::numeric_limits<double>::max();
  std::uint64_t total_bytes = 0;
  const auto start = Clock::now();

  for (std::uint64_t i = 0; i < o.frames; ++i) {
    auto source = stripe_frame(o.width, o.height, static_cast<std::int32_t>(i));
    if (o.adapt) {
      if (i == o.frames / 3) {
        fmt::print(stdout, "  bitrate -> {}\n", bitrate / 4);
        ovrin::sw::set_cpu_encoder_bitrate(*encoder, bitrate / 4);
      }
      if (i == (o.frames * 2) / 3) {
        fmt::print(stdout, "  bitrate -> {}\n", bitrate);
        ovrin::sw::set_cpu_encoder_bitrate(*encoder, bitrate);
      }
    }
    const bool force = i == o.frames / 2;

    const auto encode_start = Clock::now();
    auto frame = ovrin::sw::encode_cpu_frame(*encoder, source, force);
    if (!frame) return tl::unexpected(ProbeError(frame.error()).context(fmt::format("encode frame {}", i)));
    const double encode_ms = ms_since(encode_start);
    const std::size_t aux_bytes = frame->aux ? frame->aux->size() : 0;
    total_bytes += frame->main.size() + aux_bytes;

    if (o.frame_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.frame_delay_ms));

    const auto decode_start = Clock::now();
    std::optional<std::span<const std::uint8_t>> aux;
    if (frame->aux) aux = std::span<const std::uint8_t>(*frame->aux);
    auto picture = decode_pair(*decoder, frame->main, aux);
    if (!picture) return tl::unexpected(std::move(picture.error()).context(fmt::format("decode frame {}", i)));
    const double decode_ms = ms_since(decode_start);

    if (i == 0 && !frame->keyframe) return fail(std::string("first packet is not a keyframe"));
    if (force && !frame->keyframe) return fail(std::string("forced keyframe was not honoured"));

    pending.push_back(std::move(source));
    if (!*picture) {
      fmt::print(stdout, "  frame {}: no output yet\n", i);
      continue;
    }
    auto matched = std::move(pending.front());
    pending.pop_front();
    ++decoded;
    const double psnr = rgb_psnr(matched, **picture, o);
    min_psnr = std::min(min_psnr, psnr);
    if (dump_dir) {
      if (auto dumped = dump_pictures(*dump_dir, i, matched, **picture, o); !dumped) return dumped;
    }
    fmt::print(stdout, "  frame {}: main {} aux {} bytes key={} enc {:.2f} ms dec {:.2f} ms rgb psnr {:.1f} dB\n", i,
               frame->main.size(), aux_bytes, frame->keyframe, encode_ms, decode_ms, psnr);
  }

  auto last = flush_decoder(*decoder);
  if (!last) return tl::unexpected(std::move(last.error()));
  if (*last && !pending.empty()) {
    ++decoded;
    min_psnr = std::min(min_psnr, rgb_psnr(pending.front(), **last, o));
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(stdout, "  {} frames, {} bytes, {:.1f} fps end to end\n", o.frames, total_bytes,
             static_cast<double>(o.frames) / seconds);
  report_result(decoded == o.frames, fmt::format("decoded {}/{} frames", decoded, o.frames));
  report_result(min_psnr > 30.0, fmt::format("min RGB PSNR {:.1f} dB", min_psnr));
  if (decoded != o.frames || !(min_psnr > 30.0)) return fail(std::string("codec round-trip failed"));
  return {};
}

}  // namespace ovrin::probe
