#pragma once
// The stages a video frame passes on its way from the compositor to the window, in order.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovrin::trace {

enum class Stage : std::uint32_t {
  CaptureReady,     // the compositor finished the picture (its presentation time)
  StepStart,        // the server's frame step took it
  EncodeDone,       // the encoder returned the access unit
  Written,          // the writer handed the frame to the socket
  Received,         // the client read the payload
  Decoded,          // the client's decoder returned the picture
  PollTaken,        // the window's poll took it from the network thread
  TextureImported,  // the window wrapped it in a texture
  Snapshot,         // the paintable drew it into a snapshot
  Painted,          // the frame clock's after-paint of the first paint showing it
};
inline constexpr std::size_t kStageCount = 10;

[[nodiscard]] std::string_view stage_name(Stage stage) noexcept;
// One word, for table headers: "capture", "step", "encoded", ...
[[nodiscard]] std::string_view stage_word(Stage stage) noexcept;

}  // namespace ovrin::trace
