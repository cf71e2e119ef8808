#pragma once
// Runs the ovrin-probe program as a child process with the test's environment and collects
// what it printed and how it ended.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::probe::testing {

struct ProbeOutcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -signal
};

// A probe started now and collected by `finish`.
class ProbeRun {
 public:
  explicit ProbeRun(std::vector<std::string> args);
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;
  ~ProbeRun();

  // Waits for the exit (killing the probe after `timeout`, a safety net only).
  ProbeOutcome finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

[[nodiscard]] ProbeOutcome run_probe(std::vector<std::string> args);

// What the probe says is missing when it cannot open `render_node` on this machine: there
// is no render node at all here, or this one failed.
[[nodiscard]] std::string missing_render_node_text(const std::filesystem::path& render_node);

// The lines of a text, without their newlines.
[[nodiscard]] std::vector<std::string> lines_of(const std::string& text);

}  // namespace ovrin::probe::testing
