#pragma once
// The error of the Wayland connection layer and of the compositor threads' set-up.

#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace hypr::wl {

enum class ErrorKind {
  NoRuntimeDir,
  NoDisplay,
  Connect,
  Wayland,
  MissingGlobal,
  NoOutput,
};

struct Error {
  ErrorKind kind;
  // NoDisplay: the reason; Connect: the socket path; Wayland: the library's text;
  // MissingGlobal: the interface name; NoOutput: the name asked for.
  std::string detail;
  // Connect: the operating-system error.
  std::error_code os_error;

  [[nodiscard]] static Error no_runtime_dir() { return {ErrorKind::NoRuntimeDir, {}, {}}; }
  [[nodiscard]] static Error no_display(std::string reason) { return {ErrorKind::NoDisplay, std::move(reason), {}}; }
  [[nodiscard]] static Error connect(std::string path, std::error_code ec) {
    return {ErrorKind::Connect, std::move(path), ec};
  }
  [[nodiscard]] static Error wayland(std::string text) { return {ErrorKind::Wayland, std::move(text), {}}; }
  [[nodiscard]] static Error missing_global(std::string interface) {
    return {ErrorKind::MissingGlobal, std::move(interface), {}};
  }
  [[nodiscard]] static Error no_output(std::string name) { return {ErrorKind::NoOutput, std::move(name), {}}; }

  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace hypr::wl
