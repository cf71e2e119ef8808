/*
 * Maps DRM fourcc codes to readable names by searching a fixed table in order, and renders any
 * code as its four quoted bytes. Table entries keep the code as text, which is packed into its
 * numeric value on each comparison.
 */
#include "drm_format.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "quoted.hpp"

namespace ovrin::probe {
namespace {

struct Format {
  // Four characters, padded with blanks on the right when shorter.
  std::string_view code;  // the four characters of the fourcc
  std::string_view name;
};

// The packed RGB and the common YUV codes of the kernel's drm_fourcc.h.
constexpr std::array<Format, 62> kFormats = {{
    {"C8  ", "C8"},           {"R8  ", "R8"},           {"R16 ", "R16"},          {"RG88", "Rg88"},
    {"GR88", "Gr88"},         {"RG32", "Rg1616"},       {"GR32", "Gr1616"},       {"RGB8", "Rgb332"},
    {"BGR8", "Bgr233"},       {"XR12", "Xrgb4444"},     {"XB12", "Xbgr4444"},     {"RX12", "Rgbx4444"},
    {"BX12", "Bgrx4444"},     {"AR12", "Argb4444"},     {"AB12", "Abgr4444"},     {"RA12", "Rgba4444"},
    {"BA12", "Bgra4444"},     {"XR15", "Xrgb1555"},     {"XB15", "Xbgr1555"},     {"RX15", "Rgbx5551"},
    {"BX15", "Bgrx5551"},     {"AR15", "Argb1555"},     {"AB15", "Abgr1555"},     {"RA15", "Rgba5551"},
    {"BA15", "Bgra5551"},     {"RG16", "Rgb565"},       {"BG16", "Bgr565"},       {"RG24", "Rgb888"},
    {"BG24", "Bgr888"},       {"XR24", "Xrgb8888"},     {"XB24", "Xbgr8888"},     {"RX24", "Rgbx8888"},
    {"BX24", "Bgrx8888"},     {"AR24", "Argb8888"},     {"AB24", "Abgr8888"},     {"RA24", "Rgba8888"},
    {"BA24", "Bgra8888"},     {"XR30", "Xrgb2101010"},  {"XB30", "Xbgr2101010"},  {"RX30", "Rgbx1010102"},
    {"BX30", "Bgrx1010102"},  {"AR30", "Argb2101010"},  {"AB30", "Abgr2101010"},  {"RA30", "Rgba1010102"},
    {"BA30", "Bgra1010102"},  {"XR48", "Xrgb16161616"}, {"XB48", "Xbgr16161616"}, {"AR48", "Argb16161616"},
    {"AB48", "Abgr16161616"}, {"XR4H", "Xrgb16161616f"}, {"XB4H", "Xbgr16161616f"}, {"AR4H", "Argb16161616f"},
    {"AB4H", "Abgr16161616f"}, {"YUYV", "Yuyv"},        {"YVYU", "Yvyu"},         {"UYVY", "Uyvy"},
    {"VYUY", "Vyuy"},         {"AYUV", "Ayuv"},         {"NV12", "Nv12"},         {"NV21", "Nv21"},
    {"YU12", "Yuv420"},       {"P010", "P010"},
}};

// Little-endian packing, so the first character is the lowest byte: "XR24" gives 'X' | 'R'<<8 |
// '2'<<16 | '4'<<24.
std::uint32_t code_value(std::string_view code) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])) << 24;
}

}  // namespace

std::optional<std::string> drm_format_text(std::uint32_t fourcc) {
  for (const auto& format : kFormats) {
    if (code_value(format.code) == fourcc) {
      // Drops the padding blanks, so "C8  " is shown as "C8" and "XR24" is left as it is.
      auto code = format.code.substr(0, format.code.find_last_not_of(' ') + 1);
      return fmt::format("{} ({})", format.name, code);
    }
  }
  return std::nullopt;
}

std::string fourcc_chars(std::uint32_t fourcc) {
  std::array<std::string, 4> chars;
  // Byte i is bits 8i to 8i+7, so the lowest byte comes first, matching code_value; each byte is
  // quoted as a character from 0 to 255.
  for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = quoted_char(static_cast<char32_t>((fourcc >> (8 * i)) & 0xff));
  return fmt::format("[{}]", fmt::join(chars, ", "));
}

}  // namespace ovrin::probe
