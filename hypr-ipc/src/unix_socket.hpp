#pragma once
// Thin owners over the POSIX calls the discovery and the requests need.

#include <chrono>
#include <filesystem>
#include <string>

#include "hypr-ipc/error.hpp"

namespace hypr::ipc::detail {

// Owns one file descriptor and closes it on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A connected Unix-domain stream socket (close-on-exec), or the connect failure.
[[nodiscard]] Result<UniqueFd> connect_unix(const std::filesystem::path& path);

// The whole file as bytes.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// One request on a fresh connection: sets both time-outs, writes every byte of `command`
// (no terminator, write side left open) and reads until the peer closes.
[[nodiscard]] Result<std::string> exchange(const std::filesystem::path& socket_path,
                                           std::string_view command,
                                           std::chrono::milliseconds timeout);

}  // namespace hypr::ipc::detail
