/*
 * Turns capture errors into text: io, gbm and capture errors get their kind as a prefix before the
 * detail, Wayland and refusal errors show the detail unchanged, and errno_text renders an errno
 * value through strerror_r.
 */
#include "hypr-capture/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace hypr::capture {

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::Wayland:
      return detail;
    case ErrorKind::Io:
      return fmt::format("io: {}", detail);
    case ErrorKind::Gbm:
      return fmt::format("gbm: {}", detail);
    case ErrorKind::Capture:
      return fmt::format("capture: {}", detail);
    case ErrorKind::ThreadGone:
      return "capture thread is gone";
    case ErrorKind::Refused:
      return detail;
  }
  // Reached only for a kind value outside the enum.
  return {};
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text);
}

Error Error::io_errno(int err) { return io(errno_text(err)); }

}  // namespace hypr::capture
