#pragma once
// The error of the CPU tier's H.264 encoder and decoder.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace ovrin::sw {

struct CpuCodecError {
  enum class Kind : std::uint8_t {
    Codec,        // OpenH264 refused or failed; `detail` describes the failure
    Unsupported,  // a size or combination this tier cannot handle
    StreamSize,   // a decoded picture that does not fit the announced stream
  };

  Kind kind;
  std::string detail;

  // "openh264: {}", "unsupported: {}" or "stream size: {}" with `detail`.
  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = tl::expected<T, CpuCodecError>;

}  // namespace ovrin::sw
