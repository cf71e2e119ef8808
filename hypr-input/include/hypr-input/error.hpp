#pragma once
// The one error type of the input library (keymaps now; the virtual-input thread and the
// keymap watch report through it too).

#include <string>

#include <tl/expected.hpp>

namespace hypr::input {

enum class ErrorKind {
  Wayland,     // a Wayland connection failure, shown with that error's own text
  Io,
  Xkb,
  Input,
  ThreadGone,
};

struct Error {
  ErrorKind kind;
  std::string detail;

  [[nodiscard]] static Error xkb(std::string message) { return {ErrorKind::Xkb, std::move(message)}; }

  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace hypr::input
