#pragma once
// The recent-machines file: the ssh machines connected to before, those whose tabs were
// open, and the tab shown last. Every change loads the file, applies one operation and
// saves it back; nothing is kept in memory between changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ovrin::ui {

struct Config {
  std::vector<std::string> machines;
  std::vector<std::string> open;
  std::optional<std::string> shown;

  bool operator==(const Config&) const = default;
};

// `ovrin/config.toml` in the user configuration directory.
[[nodiscard]] std::filesystem::path config_path();

// Parses the file's text; the error is the parser's or a type check's message. The lists
// come back cleaned (no blank or repeated machines, `open` only of remembered ones).
[[nodiscard]] tl::expected<Config, std::string> parse_config(std::string_view text);
[[nodiscard]] std::string serialise_config(const Config& config);

// The file at one path. A file that exists but cannot be read or parsed is moved aside
// to `config.toml.bad` before anything is saved over it; when even that fails, saves are
// skipped for the rest of the run so the old contents survive.
class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Never fails: problems are logged and read as an empty configuration.
  [[nodiscard]] Config load();
  // Writes through a temporary file in the same directory, synced and renamed into place.
  [[nodiscard]] tl::expected<void, std::string> save(const Config& config) const;
  [[nodiscard]] bool saves_blocked() const { return saves_blocked_; }

 private:
  void set_aside(std::string_view what);

  std::filesystem::path path_;
  bool saves_blocked_ = false;
};

[[nodiscard]] std::string_view trim_space(std::string_view text);

void remember_machine(Config& config, std::string_view name);
void set_machine_open(Config& config, std::string_view name, bool open);
void forget_machine(Config& config, std::string_view name);
[[nodiscard]] bool reorder_machine(std::vector<std::string>& machines, std::string_view moved, std::string_view target,
                                   bool after);

}  // namespace ovrin::ui
