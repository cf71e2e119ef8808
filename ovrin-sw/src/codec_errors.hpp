/*
 * Turns each CpuCodecError kind into a tl::unexpected, so a function returning Result<T> can
 * simply return codec_error(...), unsupported_error(...) or stream_size_error(...). The detail
 * text is moved into the error.
 */
#pragma once
// Shorthands for returning a CpuCodecError of each kind.

#include <string>
#include <utility>

#include "ovrin-sw/cpu_codec_error.hpp"

namespace ovrin::sw {

[[nodiscard]] inline tl::unexpected<CpuCodecError> codec_error(std::string detail) {
  return tl::unexpected(CpuCodecError{CpuCodecError::Kind::Codec, std::move(detail)});
}
[[nodiscard]] inline tl::unexpected<CpuCodecError> unsupported_error(std::string detail) {
  return tl::unexpected(CpuCodecError{CpuCodecError::Kind::Unsupported, std::move(detail)});
}
[[nodiscard]] inline tl::unexpected<CpuCodecError> stream_size_error(std::string detail) {
  return tl::unexpected(CpuCodecError{CpuCodecError::Kind::StreamSize, std::move(detail)});
}

}  // namespace ovrin::sw
