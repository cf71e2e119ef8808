#pragma once
// Thin owners over the POSIX calls the discovery and the requests need.

#include <chrono>
#include <filesystem>
#include <string>

#include "hypr-ipc/error.hpp"
#include "ovrin-fd/unique_fd.hpp"

namespace hypr::ipc::detail {

using ovrin::fd::UniqueFd;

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
