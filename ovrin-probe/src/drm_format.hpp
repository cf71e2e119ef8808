#pragma once
// Names of DRM pixel formats, for the capture report.

#include <cstdint>
#include <optional>
#include <string>

namespace ovrin::probe {

// "Xrgb8888 (XR24)" for a known DRM format code; nothing for any other value.
[[nodiscard]] std::optional<std::string> drm_format_text(std::uint32_t fourcc);

// The four characters of any code, lowest byte first, each quoted: ['X', 'R', '2', '4'].
[[nodiscard]] std::string fourcc_chars(std::uint32_t fourcc);

}  // namespace ovrin::probe
