#include "hypr-input/error.hpp"

#include <fmt/format.h>

namespace hypr::input {

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::Wayland:
      return detail;
    case ErrorKind::Io:
      return fmt::format("io: {}", detail);
    case ErrorKind::Xkb:
      return fmt::format("xkb: {}", detail);
    case ErrorKind::Input:
      return fmt::format("input: {}", detail);
    case ErrorKind::ThreadGone:
      return "input thread is gone";
  }
  return {};
}

}  // namespace hypr::input
