#pragma once
// Which kind of buffer the capture thread copies the screen into.

#include <optional>
#include <string_view>

namespace hypr::capture {

enum class CaptureMode {
  Auto,    // "auto": dmabuf when the compositor and render node allow it, else wl_shm
  Dmabuf,  // "dmabuf": dmabuf only; set-up fails rather than falling back
  Shm,     // "shm": wl_shm only (CPU video pipeline)
};

[[nodiscard]] std::string_view capture_mode_text(CaptureMode mode);

// Exact, case-sensitive. Anything else gives nothing and warns, naming `source`
// ("--capture" or "OVRIN_CAPTURE").
[[nodiscard]] std::optional<CaptureMode> parse_capture_mode(std::string_view value,
                                                            std::string_view source);

// The command-line value when it parses, else OVRIN_CAPTURE when it parses, else Auto.
[[nodiscard]] CaptureMode resolve_capture_mode(std::optional<std::string_view> cli_value);

}  // namespace hypr::capture
