#pragma once
// In-process window tests: a private X display and session bus per test process, a
// temporary configuration and home directory, the log captured from standard output,
// and a main loop spun until a condition holds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ovrin-ui/app.hpp"
#include "ovrin-ui/cli.hpp"

namespace ovrin::ui::testing {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the window as the application's activation would.
  AppPtr open_window(Cli cli = {});
  // Spins the main loop until `done` holds or `timeout` passes; returns whether it held.
  static bool spin_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static void spin_for(std::chrono::milliseconds duration);

  [[nodiscard]] std::string log_so_far();
  [[nodiscard]] std::filesystem::path config_file() const { return root_ / "config" / "ovrin" / "config.toml"; }
  void write_config(const std::string& text) const;
  [[nodiscard]] std::string read_config() const;
  // The fake `ssh` first on PATH: it records its arguments to `ssh_record()` and runs the
  // fake server over standard input and output with `script` (one step a line), or
  // fails like an unreachable host without one.
  void install_fake_ssh(const std::string& script = {}) const;
  [[nodiscard]] std::filesystem::path ssh_record() const { return root_ / "ssh-record"; }

  std::filesystem::path root_;
  std::vector<AppPtr> windows_;
  std::string log_;
  bool capturing_ = false;
};

[[nodiscard]] std::string label_text(GtkWidget* label);

}  // namespace ovrin::ui::testing
