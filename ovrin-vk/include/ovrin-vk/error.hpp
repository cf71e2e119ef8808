#pragma once
// The error of every operation of the GPU video pipeline.

#include <fmt/format.h>

#include <optional>
#include <ovrin-va/error.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

class Error {
 public:
  enum class Kind { Vk, Load, NoDevice, Unsupported, StreamSize, Va, Io };

  [[nodiscard]] static Error vk(VkResult result) { return Error(Kind::Vk, result, {}); }
  [[nodiscard]] static Error load(std::string detail) {
    return Error(Kind::Load, VK_SUCCESS, std::move(detail));
  }
  [[nodiscard]] static Error no_device(std::string detail) {
    return Error(Kind::NoDevice, VK_SUCCESS, std::move(detail));
  }
  [[nodiscard]] static Error unsupported(std::string detail) {
    return Error(Kind::Unsupported, VK_SUCCESS, std::move(detail));
  }
  [[nodiscard]] static Error stream_size(std::string detail) {
    return Error(Kind::StreamSize, VK_SUCCESS, std::move(detail));
  }
  // The VA-API layer's error, kept as it is.
  [[nodiscard]] static Error va(va::VaError error) {
    Error e(Kind::Va, VK_SUCCESS, {});
    e.va_ = std::move(error);
    return e;
  }
  [[nodiscard]] static Error io(std::string detail) {
    return Error(Kind::Io, VK_SUCCESS, std::move(detail));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The Vulkan result of a `Vk` error; VK_SUCCESS for the others.
  [[nodiscard]] VkResult result() const { return result_; }
  // The payload text of the other kinds.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The VA-API layer's error of a `Va` error.
  [[nodiscard]] const va::VaError* va_error() const { return va_ ? &*va_ : nullptr; }
  // "vulkan: ...", "vulkan loader: ...", "no suitable GPU: ...", ...
  [[nodiscard]] std::string message() const;

 private:
  Error(Kind kind, VkResult result, std::string detail)
      : kind_(kind), result_(result), detail_(std::move(detail)) {}

  Kind kind_;
  VkResult result_;
  std::string detail_;
  std::optional<va::VaError> va_;
};

template <class T>
using Result = tl::expected<T, Error>;

// The registry's description of a core result code from -13 to 5, otherwise the code's
// name without "VK_" (or its number when the name is unknown).
[[nodiscard]] std::string result_text(VkResult result);

// The error of a failed result, to return from a function of another result type.
template <class T>
[[nodiscard]] tl::unexpected<Error> fail(const Result<T>& result) {
  return tl::unexpected(result.error());
}

// Turns a failed Vulkan call into an error.
[[nodiscard]] inline Result<void> check(VkResult result) {
  if (result == VK_SUCCESS) return {};
  return tl::unexpected(Error::vk(result));
}

}  // namespace ovrin::vk

template <>
struct fmt::formatter<ovrin::vk::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ovrin::vk::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
