#pragma once
// The capture library's error: a kind plus the detail that fills its text.

#include <string>

#include <tl/expected.hpp>

namespace hypr::capture {

enum class ErrorKind {
  Wayland,     // detail: the connection error's own text
  Io,          // detail: the operating system's reason
  Gbm,         // detail: what GBM refused
  Capture,     // detail: what went wrong while capturing
  ThreadGone,  // no detail
  Refused,     // detail: the command the configured capture mode forbids, and why
};

struct Error {
  ErrorKind kind;
  std::string detail;

  [[nodiscard]] std::string text() const;

  [[nodiscard]] static Error wayland(std::string text) { return {ErrorKind::Wayland, std::move(text)}; }
  [[nodiscard]] static Error io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  // Io from an errno value.
  [[nodiscard]] static Error io_errno(int err);
  [[nodiscard]] static Error gbm(std::string text) { return {ErrorKind::Gbm, std::move(text)}; }
  [[nodiscard]] static Error capture(std::string text) { return {ErrorKind::Capture, std::move(text)}; }
  [[nodiscard]] static Error thread_gone() { return {ErrorKind::ThreadGone, {}}; }
  [[nodiscard]] static Error refused(std::string text) { return {ErrorKind::Refused, std::move(text)}; }
};

template <class T>
using Result = tl::expected<T, Error>;

// The text of an errno value, as the C library gives it.
[[nodiscard]] std::string errno_text(int err);

}  // namespace hypr::capture
