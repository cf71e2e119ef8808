#pragma once
// Reads back an 8-bit RGB PNG the probe wrote, through libpng's simplified API.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ovrin::probe::testing {

struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // the file's own pixel format (PNG_FORMAT_*)
  std::vector<std::uint8_t> rgb;
};

inline std::optional<RgbPicture> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  RgbPicture picture{image.width, image.height, image.format, {}};
  image.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) return std::nullopt;
  return picture;
}

}  // namespace ovrin::probe::testing
