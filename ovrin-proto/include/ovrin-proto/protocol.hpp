#pragma once
// Protocol-level constants shared by both programs: the version, the feature strings
// and the classes of `ServerMsg::Error` codes.

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::proto {

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// The client's version differs from ours.
inline constexpr std::uint16_t ERROR_VERSION = 1;
// The client lists no chroma mode the server can produce.
inline constexpr std::uint16_t ERROR_NO_CHROMA = 2;
// The client lists no codec the server can produce.
inline constexpr std::uint16_t ERROR_NO_CODEC = 3;
// The session failed on the server; the message holds the failure and its causes.
inline constexpr std::uint16_t ERROR_SESSION = 256;
// The host ended the session.
inline constexpr std::uint16_t ERROR_HOST_ENDED = 257;

// Codes 1 to 255 mean the two programs cannot work together.
[[nodiscard]] constexpr bool is_incompatible_code(std::uint16_t code) {
  return code >= 1 && code <= 255;
}

// The features this build supports, as listed in `HelloAck` and `ClientCaps`.
[[nodiscard]] std::vector<std::string> supported_features();

}  // namespace ovrin::proto
