#pragma once
// The stand-in's screen and cursor pictures. Each is a pure function of its number, so a
// test can paint the same picture and compare what a capture delivered pixel by pixel.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hypr::sim {

// Every picture but Still embeds the frame counter (below), so a benchmark can match a
// decoded picture to the capture it came from.
enum class PictureMode {
  Moving,      // "stress": the whole picture changes every frame
  Still,       // the same picture for every frame
  Text,        // fine text-like detail on a light page; a line "typed" as frames go by
  Desktop,     // a still desktop; a terminal scrolls a line a frame, its cursor blinks
  Typing,      // a still desktop; an editor gains a few characters a frame
  WindowDrag,  // a still desktop; one window moves over it
  Video,       // a still page with a 640x360 region that changes every frame
};

// Names: stress (also "moving"), still, text, desktop, typing, window-drag, video.
[[nodiscard]] std::optional<PictureMode> parse_picture_mode(std::string_view text);
[[nodiscard]] std::string_view picture_mode_text(PictureMode mode);

// Where to paint: `bytes` holds `height` rows of `stride` bytes, 4 bytes a pixel in the
// given wl_shm format (ARGB8888/XRGB8888 store B G R A, ABGR8888/XBGR8888 store R G B A).
struct PictureTarget {
  std::span<std::uint8_t> bytes;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::uint32_t wl_format = 1;
};

// The counter sits in the top-left 32 cells of 8x8 pixels (bit 31 first); white is 1.
inline constexpr int kCounterCell = 8;
inline constexpr int kCounterBits = 32;

void paint_picture(const PictureTarget& target, PictureMode mode, std::uint64_t frame);

// The counter embedded by every picture but Still, read back from B G R A pixels
// (rows of `stride` bytes); none when the picture is too small or the cells are not clean.
[[nodiscard]] std::optional<std::uint32_t> read_frame_counter(std::span<const std::uint8_t> bgra,
                                                              std::int32_t width, std::int32_t height,
                                                              std::int32_t stride);

// The cursor picture for image `number`: its size and hotspot change with the number so a
// test can tell images apart.
struct CursorPicture {
  std::int32_t width;
  std::int32_t height;
  std::int32_t hot_x;
  std::int32_t hot_y;
};
[[nodiscard]] CursorPicture cursor_picture(std::uint32_t number);
void paint_cursor(const PictureTarget& target, std::uint32_t number);

}  // namespace hypr::sim
