#pragma once
// The desktop client's command line. Parsing is all-or-nothing: help and version print
// to standard output and exit 0, any other problem prints the parser's message with a
// usage line to standard error and exits 2.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ovrin::ui {

inline constexpr const char* client_version = "0.5.0";

struct Cli {
  std::optional<std::string> host;
  bool no_clipboard = false;
  std::vector<std::string> connect;
  std::string server_bin = "ovrin-server";
  bool headless = false;
  bool show_local_pointer = false;
  std::optional<std::string> output;
  std::string release_hotkey = "shift+escape";
  std::optional<std::string> video;
};

// What the process does when parsing did not yield a command line.
struct CliExit {
  int status;
};

[[nodiscard]] std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace ovrin::ui
