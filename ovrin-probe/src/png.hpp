#pragma once
// 8-bit RGB PNG files of the probe's pictures.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace ovrin::probe {

// Writes width x height pixels of 3 bytes (red, green, blue; rows top to bottom without
// gaps) as an RGB PNG without alpha. The file is created or truncated, mode 0666 before
// the process mask. The error names the path and what failed.
[[nodiscard]] tl::expected<void, std::string> write_png(const std::filesystem::path& path, std::uint32_t width,
                                                        std::uint32_t height, std::span<const std::uint8_t> rgb);

// Drops the alpha byte of each B G R A pixel and reorders the rest to R G B.
[[nodiscard]] std::vector<std::uint8_t> bgra_to_rgb(std::span<const std::uint8_t> bgra);

}  // namespace ovrin::probe
