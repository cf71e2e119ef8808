#include "hypr-capture/mode.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "log.hpp"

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

namespace {
// A value that is not valid UTF-8 counts as unset.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}
}  // namespace

CaptureMode resolve_capture_mode(std::optional<std::string_view> cli_value) {
  if (cli_value) {
    if (auto mode = parse_capture_mode(*cli_value, "--capture")) return *mode;
  }
  if (const char* env = std::getenv("OVRIN_CAPTURE")) {
    const std::string_view value(env);
    if (valid_utf8(value)) {
      if (auto mode = parse_capture_mode(value, "OVRIN_CAPTURE")) return *mode;
    }
  }
  return CaptureMode::Auto;
}

}  // namespace hypr::capture
