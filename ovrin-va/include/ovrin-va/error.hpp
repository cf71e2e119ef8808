#pragma once
// The one error of the VA-API library: libva failures, missing devices, refused
// bitstreams and unsupported streams. Kept typed so callers can tell "fall back"
// (Unsupported, NoDevice) from "failed".

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <tl/expected.hpp>

namespace ovrin::va {

struct VaError {
  // A libva call returned a failing status.
  struct Va {
    std::string_view call;  // the libva function, e.g. "vaCreateConfig"
    std::int32_t status = 0;
    std::string message;  // libva's own text for the status
  };
  struct NoDevice {
    std::string detail;
  };
  // The H.264 reader refused its input; always one of the reader's fixed texts.
  struct Bitstream {
    std::string_view detail;
  };
  struct Unsupported {
    std::string detail;
  };
  struct StreamSize {
    std::string detail;
  };
  struct Io {
    std::error_code code;
  };

  std::variant<Va, NoDevice, Bitstream, Unsupported, StreamSize, Io> value;

  // "{call}: {message} ({status:#x})", "no VA-API device: {}", "bitstream: {}",
  // "unsupported: {}", "stream size: {}" or "io: {}".
  [[nodiscard]] std::string text() const;

  template <class T>
  [[nodiscard]] const T* as() const {
    return std::get_if<T>(&value);
  }
};

template <class T>
using Result = tl::expected<T, VaError>;

[[nodiscard]] inline tl::unexpected<VaError> bitstream_error(std::string_view detail) {
  return tl::unexpected(VaError{VaError::Bitstream{detail}});
}
[[nodiscard]] inline tl::unexpected<VaError> unsupported(std::string detail) {
  return tl::unexpected(VaError{VaError::Unsupported{std::move(detail)}});
}

}  // namespace ovrin::va
