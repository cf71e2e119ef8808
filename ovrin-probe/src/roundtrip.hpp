#pragma once
// The codec round trip: synthetic stripes encoded and decoded again, each picture compared
// with what an exact colour path returns.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <ovrin-sw/video_tier.hpp>

#include "error.hpp"

namespace ovrin::probe {

struct RoundtripOptions {
  std::filesystem::path render_node;
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint64_t frames = 10;
  bool dual = true;
  std::optional<std::uint32_t> bitrate;  // per stream; default 4x the server default at 60 fps
  bool adapt = false;
  ovrin::sw::VideoTier encode = ovrin::sw::VideoTier::Gpu;
  std::optional<ovrin::sw::VideoTier> decode;  // default: the encode tier
  std::uint64_t frame_delay_ms = 0;
};

// Prints one line per frame, a summary and two result lines; "codec round-trip failed"
// when a frame did not come back or the worst PSNR is at or below 30 dB.
[[nodiscard]] ProbeResult<void> run_roundtrip(const RoundtripOptions& options);

}  // namespace ovrin::probe
