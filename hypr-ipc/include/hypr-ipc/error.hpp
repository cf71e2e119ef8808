#pragma once
// The one error type of the Hyprland discovery and IPC library.

#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace hypr::ipc {

enum class ErrorKind {
  NoRuntimeDir,
  NoInstance,
  UnknownInstance,
  BadLockFile,
  Io,
  Json,
  Command,
};

struct Error {
  ErrorKind kind;
  // NoInstance: the hypr directory; UnknownInstance: the signature; BadLockFile: the lock
  // file's path; Json: the reader's message; Command: the command; Io: an explanation used
  // instead of the system message when the failure is not an OS error (e.g. invalid UTF-8).
  std::string detail;
  // Io: the operating-system error. Callers look at it to tell a time-out (would block /
  // timed out) from other failures.
  std::error_code io;
  // Command: the compositor's reply.
  std::string response;

  [[nodiscard]] static Error no_runtime_dir() { return {ErrorKind::NoRuntimeDir, {}, {}, {}}; }
  [[nodiscard]] static Error no_instance(std::string hypr_dir) {
    return {ErrorKind::NoInstance, std::move(hypr_dir), {}, {}};
  }
  [[nodiscard]] static Error unknown_instance(std::string signature) {
    return {ErrorKind::UnknownInstance, std::move(signature), {}, {}};
  }
  [[nodiscard]] static Error bad_lock_file(std::string path) {
    return {ErrorKind::BadLockFile, std::move(path), {}, {}};
  }
  [[nodiscard]] static Error from_io(std::error_code ec, std::string why = {}) {
    return {ErrorKind::Io, std::move(why), ec, {}};
  }
  [[nodiscard]] static Error from_errno(int err) {
    return from_io(std::error_code(err, std::system_category()));
  }
  [[nodiscard]] static Error json(std::string message) {
    return {ErrorKind::Json, std::move(message), {}, {}};
  }
  [[nodiscard]] static Error command(std::string command_text, std::string reply) {
    return {ErrorKind::Command, std::move(command_text), {}, std::move(reply)};
  }

  // True for an Io error caused by a socket time-out.
  [[nodiscard]] bool is_timeout() const;

  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace hypr::ipc
