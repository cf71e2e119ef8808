#pragma once
// The command line of ovrin-probe: global options (accepted before or after the
// subcommand) and exactly one subcommand with its own options.
//
// Parsing is all-or-nothing: no arguments at all prints the help on standard error and
// exits 2; help and version print on standard output and exit 0; anything the grammar
// refuses prints the parser's message and the usage on standard error and exits 2.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ovrin::probe {

inline constexpr const char* probe_version = "0.5.0";

namespace cmd {
struct Protocols {};
struct Outputs {};
struct Permissions {};
struct Gpu {};
struct Surfaces {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Roundtrip {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames = 0;
  bool single = false;
  std::optional<std::uint32_t> bitrate;
  bool adapt = false;
  std::optional<std::string> decode;  // "gpu" or "cpu"
  std::uint64_t frame_delay_ms = 0;
};
struct Capture {
  std::optional<std::string> output;
  std::filesystem::path png;
  bool cursor = false;
};
struct Input {
  std::optional<std::string> output;
  std::string text;
  bool click = false;
};
struct Pipeline {
  std::optional<std::string> output;
};
struct ServeTest {
  std::string connect;
  std::uint64_t frames = 0;
};
struct StreamBench {
  std::string connect;
  double seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool no_decode = false;
  std::optional<std::filesystem::path> csv;
  bool timeline = false;
};
struct Clipboard {
  std::optional<std::string> set;
  std::uint64_t secs = 0;
};
struct Keymap {
  std::uint64_t secs = 0;
  std::optional<std::string> caps;
};
struct Bench {
  std::uint64_t iters = 0;
};
struct All {};
}  // namespace cmd

// One alternative per subcommand, in the order the help lists them.
using ProbeCommand = std::variant<cmd::Protocols, cmd::Outputs, cmd::Permissions, cmd::Gpu, cmd::Surfaces,
                                  cmd::Roundtrip, cmd::Capture, cmd::Input, cmd::Pipeline, cmd::ServeTest,
                                  cmd::StreamBench, cmd::Clipboard, cmd::Keymap, cmd::Bench, cmd::All>;

struct Cli {
  std::optional<std::string> display;
  std::optional<std::string> instance;
  std::optional<std::filesystem::path> render_node;
  std::optional<std::string> video;    // "gpu" or "cpu"
  std::optional<std::string> capture;  // "auto", "dmabuf" or "shm"
  ProbeCommand command;
};

// Parsing ended without a command line to run: exit with this status (what there was to
// say is printed already).
struct CliExit {
  int status;
};

[[nodiscard]] std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace ovrin::probe
