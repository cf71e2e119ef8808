/*
 * Wraps the buffer-creation helpers for one picture. Each successful creation is appended to a
 * single vector, which list() exposes for submission; a failure is passed through keep and stored
 * as an error instead.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <va/va.h>
#include <va/va_enc_h264.h>

#include "ovrin-va/objects.hpp"

namespace ovrin::va {

// One picture's buffers, created in submission order. Each call appends one (or two)
// and answers false at the first failure, whose error is kept for the caller.
class PictureBuffers {
 public:
  // Holds the context by reference, so this object must not outlive it. expected only sizes the
  // reserve.
  PictureBuffers(const VaContext& context, std::size_t expected) : context_(context) { buffers_.reserve(expected); }

  template <class T>
  bool param(VABufferType type, const T& value) {
    return keep(create_param_buffer(context_, type, value));
  }
  template <class T>
  bool misc(VAEncMiscParameterType type, const T& value) {
    return keep(create_misc_buffer(context_, static_cast<std::uint32_t>(type), value));
  }
  // Creates the packed-header parameter buffer first, and the data buffer only if that succeeds.
  // has_emulation_bytes 0 declares that the bytes carry no emulation prevention.
  bool packed(std::uint32_t type, std::span<const std::uint8_t> bytes, std::uint32_t bit_length) {
    VAEncPackedHeaderParameterBuffer header{};
    header.type = type;
    header.bit_length = bit_length;
    header.has_emulation_bytes = 0;
    return param(VAEncPackedHeaderParameterBufferType, header) &&
           keep(create_va_buffer(context_, VAEncPackedHeaderDataBufferType, bytes));
  }

  bool data(VABufferType type, std::span<const std::uint8_t> bytes) { return keep(create_va_buffer(context_, type, bytes)); }

  [[nodiscard]] std::vector<VaBuffer>& list() { return buffers_; }
  // Valid only after a call has returned false, since it moves the stored error out of the
  // optional.
  [[nodiscard]] VaError take_error() { return std::move(*error_); }

 private:
  bool keep(Result<VaBuffer> buffer) {
    if (!buffer) {
      error_ = std::move(buffer.error());
      return false;
    }
    buffers_.push_back(std::move(*buffer));
    return true;
  }

  const VaContext& context_;
  std::vector<VaBuffer> buffers_;
  std::optional<VaError> error_;
};

}  // namespace ovrin::va
