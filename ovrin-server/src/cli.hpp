#pragma once
// The server's command line. Parsing is all-or-nothing: help and version print and
// exit 0, any other problem prints the parser's message with a usage line and exits 2.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ovrin::server {

inline constexpr const char* server_version = "0.5.0";

struct Cli {
  bool stdio = false;
  std::optional<std::string> listen;
  bool allow_remote = false;
  std::optional<std::string> output;
  bool headless = false;
  std::optional<std::string> instance;
  std::optional<std::string> render_node;
  bool low_bandwidth = false;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::string> video;
  bool full_chroma = false;
  std::optional<std::string> capture;
};

// What the process does when parsing did not yield a command line: exit with this status
// (help and version already printed to stdout, errors to stderr).
struct CliExit {
  int status;
};

[[nodiscard]] std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace ovrin::server
