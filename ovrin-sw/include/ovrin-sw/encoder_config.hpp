#pragma once
// What every encoder of the system is built from and what it gives back per frame.

#include <cstdint>
#include <optional>
#include <vector>

namespace ovrin::sw {

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;    // bits per second, for each stream
  std::uint32_t framerate = 0;  // frames per second
  std::uint32_t vbv_ms = 0;     // rate-control buffer; the CPU encoder ignores it

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

struct EncodedFrame {
  std::vector<std::uint8_t> main;               // one Annex B access unit of the main stream
  std::optional<std::vector<std::uint8_t>> aux;  // the aux stream's access unit, Dual420 only
  bool keyframe = false;                         // the main access unit is an IDR or I picture
};

}  // namespace ovrin::sw
