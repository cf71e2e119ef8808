#pragma once
// The two subcommands that act as a client of a development server (`ovrin-server
// --listen`): serve-test decodes a number of frames while driving the server through a
// fixed script, stream-bench streams for a while and measures the stream. Both run on a
// single-threaded asynchronous runtime of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "stream_inputs.hpp"

namespace ovrin::probe {

struct StreamTarget {
  std::string address;  // host:port
  std::filesystem::path render_node;
  bool cpu_tier = false;
};

struct ServeTestOptions {
  StreamTarget target;
  std::uint64_t frames = 30;
};

struct StreamBenchOptions {
  StreamTarget target;
  double seconds = 10.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool no_decode = false;
  std::optional<std::filesystem::path> csv;
  bool timeline = false;
};

[[nodiscard]] ProbeResult<void> run_serve_test(const ServeTestOptions& options, const EnvLookup& env);
[[nodiscard]] ProbeResult<void> run_stream_bench(const StreamBenchOptions& options);

}  // namespace ovrin::probe
