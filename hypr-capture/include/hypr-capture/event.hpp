#pragma once
// What the capture thread reports through its owner's callback, on the capture thread.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "hypr-capture/error.hpp"
#include "hypr-capture/lease.hpp"

namespace hypr::capture {

struct CaptureEvent {
  // The capture session is ready with this buffer size, DRM fourcc and modifier (the DRM
  // invalid modifier for wl_shm buffers). Reported before the first frame and again each
  // time one of them changes, or once the output has a size again after having none.
  struct SessionReady {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;

    bool operator==(const SessionReady&) const = default;
  };
  // A requested frame is complete.
  struct Frame {
    FrameLease lease;
  };
  // The cursor image changed: width*height pixels, B G R A bytes (ARGB8888 little-endian).
  struct CursorImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
  };
  // The cursor moved, entered or left the captured output.
  struct CursorPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
  };
  // The compositor stopped the screen capture session; no more frames will come.
  struct Stopped {};
  // The thread met a failure after set-up and ends.
  struct Error {
    capture::Error error;

    [[nodiscard]] std::string text() const { return error.text(); }
  };

  std::variant<SessionReady, Frame, CursorImage, CursorPosition, Stopped, Error> value;
};

// Runs on the capture thread, one event at a time; must hand events off quickly.
using CaptureCallback = std::function<void(CaptureEvent)>;

}  // namespace hypr::capture
