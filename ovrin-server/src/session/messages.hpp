#pragma once
// The messages the session composes itself: error replies, the opening HelloAck and
// StreamConfig, and the clock readings they carry.

#include <cstdint>
#include <string>

#include <ovrin-proto/server_msg.hpp>

namespace ovrin::server {

inline constexpr const char* kClientTooOld = "Client version is too old";
inline constexpr const char* kServerTooOld = "Server version is too old";
inline constexpr const char* kNoChromaInCommon = "No chroma mode in common";
inline constexpr const char* kNoCodecInCommon = "No video codec in common";
inline constexpr const char* kHostEnded = "The host ended the session";

// An Error reply; its version is always our protocol version.
[[nodiscard]] proto::ServerMsg error_message(std::uint16_t code, std::string text);
// Error 257: the host is shutting down.
[[nodiscard]] proto::ServerMsg host_ended_message();

// Wall clock in whole milliseconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_time_ms();

// A scale factor in thousandths: rounded (halves away from zero) in single precision,
// saturated to unsigned 32-bit (NaN and negatives give 0).
[[nodiscard]] std::uint32_t scale_to_milli(float scale);

struct ServedOutput {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0F;
  bool headless = false;
};

// The HelloAck before the services add to it: our protocol version and features.
[[nodiscard]] proto::ServerMsg::HelloAck base_hello_ack();
// The served output as the HelloAck names it: the session's output and the only one listed.
void add_output_to_hello_ack(proto::ServerMsg::HelloAck& ack, const ServedOutput& output);

struct StreamShape {
  proto::ChromaMode chroma = proto::ChromaMode::Single420;
  proto::VideoTier pipeline = proto::VideoTier::Cpu;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t view_width = 0;
  std::uint32_t view_height = 0;
  std::uint32_t fps_cap = 30;
};

[[nodiscard]] proto::ServerMsg build_stream_config(const StreamShape& shape, const ServedOutput& output);

}  // namespace ovrin::server
