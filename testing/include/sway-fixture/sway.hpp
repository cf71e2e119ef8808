#pragma once
// sway 1.7, headless with the pixman renderer, as a compositor we did not write: run as
// an unprivileged user (sway refuses root) in a runtime directory of its own, with one
// 1280x720 output "HEADLESS-1". Clients of the test user connect to socket().

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "hypr-sim/sim_process.hpp"

namespace ovrin::testing {

class Sway {
 public:
  // Nothing when sway cannot be started; `why` says what went wrong.
  static std::unique_ptr<Sway> start(std::string& why);

  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;
  // Stops sway; prints its log when the test failed.
  ~Sway();

  // The Wayland socket's absolute path.
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] const std::filesystem::path& runtime_dir() const { return runtime_->path(); }

 private:
  Sway() = default;
  std::optional<hypr::sim::TempDir> runtime_;
  std::optional<hypr::sim::TempDir> logs_;
  std::filesystem::path log_path_;
  std::string socket_;
  pid_t pid_ = -1;
};

// `name` looked up through PATH.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name);

}  // namespace ovrin::testing
