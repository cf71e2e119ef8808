#pragma once
// The frame format: an 8-byte header (body length, payload length, both little-endian
// 32-bit), the CBOR body holding one message, then the raw payload.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovrin::transport {

// Largest body of a frame, checked by the writer and by the reader.
inline constexpr std::uint32_t MAX_BODY_LEN = 1048576;
// Largest total payload of a frame, checked by the writer and by the reader.
inline constexpr std::uint32_t MAX_PAYLOAD_LEN = 134217728;
// Largest payload chunk handed to the writer, and largest single payload read.
inline constexpr std::uint32_t MAX_PAYLOAD_READ = 67108864;

inline constexpr std::size_t FRAME_HEADER_LEN = 8;

struct FrameHeader {
  std::uint32_t body_len = 0;
  std::uint32_t payload_len = 0;

  [[nodiscard]] std::array<std::uint8_t, FRAME_HEADER_LEN> to_bytes() const {
    std::array<std::uint8_t, FRAME_HEADER_LEN> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      out[i] = static_cast<std::uint8_t>(body_len >> (8 * i));
      out[4 + i] = static_cast<std::uint8_t>(payload_len >> (8 * i));
    }
    return out;
  }

  [[nodiscard]] static FrameHeader from_bytes(const std::uint8_t* bytes) {
    FrameHeader h;
    for (std::size_t i = 0; i < 4; ++i) {
      h.body_len |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
      h.payload_len |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
    }
    return h;
  }

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

}  // namespace ovrin::transport
