#pragma once
// Debian's sshd on a free loopback port with throwaway host and user keys, for tests
// that start a program the way the desktop client does. Stopped by its process id.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ovrin::testing {

class Sshd {
 public:
  // Keys, configuration and logs go into `dir`. `set_env` ("NAME=value") is given to
  // every remote login. Fails when sshd is missing or does not come up.
  [[nodiscard]] static tl::expected<std::unique_ptr<Sshd>, std::string> start(
      const std::filesystem::path& dir, const std::vector<std::string>& set_env);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::filesystem::path user_key() const { return dir_ / "user_key"; }
  // ssh options for logging in with the user key and no configuration file of the user;
  // host keys go to `known_hosts`. Host-key checking is left to the caller.
  [[nodiscard]] std::vector<std::string> client_args(const std::filesystem::path& known_hosts) const;

 private:
  Sshd(std::filesystem::path dir, std::uint16_t port) : dir_(std::move(dir)), port_(port) {}
  std::filesystem::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace ovrin::testing
