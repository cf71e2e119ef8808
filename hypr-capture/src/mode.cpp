/*
 * Chooses how frames are captured. A valid --capture value wins, then a valid OVRIN_CAPTURE
 * environment value, otherwise auto. Unknown values are logged as warnings and skipped rather than
 * failing.
 */
#include "hypr-capture/mode.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

#include "log_targets.hpp"

namespace hypr::capture {

std::string_view capture_mode_text(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Auto:
      return "auto";
    case CaptureMode::Dmabuf:
      return "dmabuf";
    case CaptureMode::Shm:
      return "shm";
  }
  // Reached only for a value outside the enum.
  return "auto";
}

std::optional<CaptureMode> parse_capture_mode(std::string_view value, std::string_view source) {
  if (value == "auto") return CaptureMode::Auto;
  if (value == "dmabuf") return CaptureMode::Dmabuf;
  if (value == "shm") return CaptureMode::Shm;
  const std::string message = fmt::format("{} is not `auto`, `dmabuf` or `shm`; ignoring", source);
  log_capture.warn(message, ovrin::log::kv("value", value));
  return std::nullopt;
}

CaptureMode resolve_capture_mode(std::optional<std::string_view> cli_value) {
  if (cli_value) {
    // An unparseable command-line value falls through to the environment, not straight to auto,
    // e.g. --capture=foo with OVRIN_CAPTURE=shm gives shm.
    if (auto mode = parse_capture_mode(*cli_value, "--capture")) return *mode;
  }
  if (const char* env = std::getenv("OVRIN_CAPTURE")) {
    const std::string_view value(env);
    // A value that is not UTF-8 counts as unset.
    if (ovrin::utf8::is_valid(value)) {
      if (auto mode = parse_capture_mode(value, "OVRIN_CAPTURE")) return *mode;
    }
  }
  return CaptureMode::Auto;
}

}  // namespace hypr::capture
