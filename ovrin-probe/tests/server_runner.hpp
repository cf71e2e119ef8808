#pragma once
// A development server (`ovrin-server --listen 127.0.0.1:0`) as a child process with the
// test's environment, its log in a file, stopped by its process id.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ovrin::probe::testing {

class ServerRun {
 public:
  // Starts the server and waits for its listening line; the failure names what went wrong.
  [[nodiscard]] static tl::expected<ServerRun, std::string> start(const std::filesystem::path& log,
                                                                  std::vector<std::string> extra_args = {});
  ServerRun(ServerRun&& other) noexcept;
  ServerRun& operator=(ServerRun&&) = delete;
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;
  ~ServerRun();

  // "127.0.0.1:PORT", from the `local=` field of the listening line.
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::string log() const;

 private:
  ServerRun(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::string address_;
};

}  // namespace ovrin::probe::testing
