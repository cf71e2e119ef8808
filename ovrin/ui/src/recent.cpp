/*
 * Keeps the list of remembered machines in a TOML file under the user's config directory.
 * ConfigFile::load reads the file with read_file and parses it with parse_config. A file that
 * fails either step is moved aside to a .bad name, and saves are blocked for the run if that move
 * fails. save writes serialise_config's text to a temporary file, syncs it and renames it over the
 * old one. The free helpers edit a Config in memory only, so changes persist only after a save.
 */
#include "ovrin-ui/recent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <glib.h>
#include <toml++/toml.h>

#include <ovrin-utf8/utf8.hpp>

#include "log_targets.hpp"

namespace ovrin::ui {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Any element that is not a string fails the whole list; the message names the key passed in, not
// necessarily the one read.
tl::expected<std::vector<std::string>, std::string> string_list(const toml::node& node, std::string_view key) {
  const auto* array = node.as_array();
  if (array == nullptr) return tl::unexpected(fmt::format("{}: expected an array of strings", key));
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) return tl::unexpected(fmt::format("{}: expected an array of strings", key));
    out.push_back(text->get());
  }
  return out;
}

template <class T>
bool contains(const std::vector<T>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps the first occurrence of each entry, in its original order: [a, b, a] becomes [a, b].
void drop_repeats(std::vector<std::string>& list) {
  std::vector<std::string> kept;
  for (auto& entry : list) {
    if (!contains(kept, entry)) kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

// Reads the whole file. Absence is reported as an empty optional, anything else as an error.
tl::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(ec.message());
  // A missing file is not an error; it comes back as an empty optional.
  if (!fs::exists(status)) return std::optional<std::string>{};
  if (fs::is_directory(status)) return tl::unexpected(errno_text(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(errno_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return tl::unexpected(errno_text(EIO));
  auto content = std::move(text).str();
  // Text that is not valid UTF-8 is an error, so load sets such a file aside.
  if (!ovrin::utf8::is_valid(content)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(content));
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// umask can only be read by setting it, so the mask is set to 0 and restored at once.
mode_t creation_mask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

// config.toml in an ovrin folder under GLib's user config directory, which follows
// XDG_CONFIG_HOME.
fs::path config_path() { return fs::path(g_get_user_config_dir()) / "ovrin" / "config.toml"; }

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Accepts the machine list under machines or recent_machines, but not both. Unknown keys are
// ignored, and shown is not checked against the lists. A syntax error is reported with its line
// and column.
tl::expected<Config, std::string> parse_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return tl::unexpected(fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
  }
  Config config;
  const auto* machines = table.get("machines");
  const auto* recent = table.get("recent_machines");
  if (machines != nullptr && recent != nullptr) return tl::unexpected(std::string("duplicate field `machines`"));
  if (const auto* list = machines != nullptr ? machines : recent) {
    auto parsed = string_list(*list, "machines");
    if (!parsed) return tl::unexpected(parsed.error());
    config.machines = std::move(*parsed);
  }
  if (const auto* list = table.get("open")) {
    auto parsed = string_list(*list, "open");
    if (!parsed) return tl::unexpected(parsed.error());
    config.open = std::move(*parsed);
  }
  if (const auto* shown = table.get("shown")) {
    const auto* value = shown->as_string();
    if (value == nullptr) return tl::unexpected(std::string("shown: expected a string"));
    config.shown = value->get();
  }

  // Normalises in this order: blank or whitespace-only machines are removed, then repeats, then
  // open entries that name no remembered machine, then repeats among those. Entries are kept
  // untrimmed. Example: machines [a, " ", a] and open [b, a, a] become [a] and [a].
  std::erase_if(config.machines, [](const std::string& m) { return trim_space(m).empty(); });
  drop_repeats(config.machines);
  std::erase_if(config.open, [&](const std::string& m) { return !contains(config.machines, m); });
  drop_repeats(config.open);
  return config;
}

// Writes machines and open always, even when empty, and shown only when it is set. Machines [a, b]
// with no open entries give machines = [ "a", "b" ] and open = []. Each string is quoted and
// escaped by toml++'s formatter.
std::string serialise_config(const Config& config) {
  // The TOML writer breaks long arrays, and strings with line breaks, over several lines;
  // the file keeps each key on one.
  constexpr auto one_line = toml::toml_formatter::default_flags & ~toml::format_flags::allow_multi_line_strings;
  std::ostringstream out;
  const auto string = [&](const std::string& text) {
    out << toml::toml_formatter(toml::value<std::string>(text), one_line);
  };
  const auto list = [&](std::string_view key, const std::vector<std::string>& entries) {
    out << key << " = [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << (i == 0 ? " " : ", ");
      string(entries[i]);
    }
    out << (entries.empty() ? "]\n" : " ]\n");
  };
  list("machines", config.machines);
  list("open", config.open);
  if (config.shown) {
    out << "shown = ";
    string(*config.shown);
    out << '\n';
  }
  return std::move(out).str();
}

// An unreadable or unparseable file is logged, set aside and replaced by an empty Config; a
// missing file quietly gives an empty Config.
Config ConfigFile::load() {
  auto text = read_file(path_);
  if (!text) {
    log_recent.warn("cannot read config", ovrin::log::kv("path", path_.string()), ovrin::log::kv("error", text.error()));
    set_aside("read");
    return {};
  }
  if (!*text) return {};
  auto config = parse_config(**text);
  if (!config) {
    log_recent.warn("cannot parse config", ovrin::log::kv("path", path_.string()),
                    ovrin::log::kv("error", config.error()));
    set_aside("parse");
    return {};
  }
  return std::move(*config);
}

void ConfigFile::set_aside(std::string_view what) {
  // Saving over a file we could not read would wipe every machine it remembers.
  if (saves_blocked_) return;
  // Renames the file to the same path with .bad appended, replacing any earlier .bad file.
  auto bad = path_;
  bad += ".bad";
  std::error_code ec;
  fs::rename(path_, bad, ec);
  // If the move fails, the file stays where it is and every later save through this object is
  // refused.
  if (ec) {
    saves_blocked_ = true;
    log_window.warn("cannot save config", ovrin::log::kv("path", path_.string()),
                    ovrin::log::kv("error", fmt::format("cannot move the unreadable file aside: {}", ec.message())));
    return;
  }
  log_recent.warn("config moved aside", ovrin::log::kv("path", path_.string()), ovrin::log::kv("to", bad.string()),
                  ovrin::log::kv("after", what));
}

// Fails while saves are blocked. The text goes to a fresh temporary file beside the target, is
// synced, then renamed over the target, so the file is replaced whole. Any failure on the way
// removes the temporary file.
tl::expected<void, std::string> ConfigFile::save(const Config& config) const {
  if (saves_blocked_) return tl::unexpected(std::string("saving is off for this run: the file could not be read"));
  const auto dir = path_.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(ec.message());

  auto temp = (dir / (path_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return tl::unexpected(errno_text(errno));
  const auto text = serialise_config(config);
  // mkstemp creates the file readable only by its owner; fchmod gives it the 0666-minus-umask mode
  // a plain create would have.
  const bool ok = ::fchmod(fd, 0666 & ~creation_mask()) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // errno is saved before close can change it. If every step succeeded but close failed, close's
  // own errno is reported instead.
  const int error = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(temp.c_str());
    return tl::unexpected(errno_text(ok ? errno : error));
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(errno_text(rename_error));
  }
  // The rename itself survives a crash only once the directory is synced.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// Trims the name before comparing and storing it, skips blank names and names already listed, and
// appends new names at the end.
void remember_machine(Config& config, std::string_view name) {
  const auto trimmed = trim_space(name);
  if (trimmed.empty() || contains(config.machines, trimmed)) return;
  config.machines.emplace_back(trimmed);
}

// Adds or removes the name so it appears at most once; it does not check that the machine is
// remembered.
void set_machine_open(Config& config, std::string_view name, bool open) {
  if (contains(config.open, name)) {
    if (!open) std::erase(config.open, name);
  } else if (open) {
    config.open.emplace_back(name);
  }
}

// Removes every copy from both lists, and clears shown if it names this machine.
void forget_machine(Config& config, std::string_view name) {
  std::erase(config.machines, name);
  std::erase(config.open, name);
  if (config.shown == name) config.shown.reset();
}

// Removes moved first, then looks up target in the shortened list and inserts before or after it.
// Example: moving a after c in [a, b, c] gives [b, c, a]. Returns false, leaving the list
// unchanged, when the two names match or either is missing.
bool reorder_machine(std::vector<std::string>& machines, std::string_view moved, std::string_view target, bool after) {
  if (moved == target) return false;
  if (!contains(machines, target) || !contains(machines, moved)) return false;
  machines.erase(std::find(machines.begin(), machines.end(), moved));
  auto at = std::find(machines.begin(), machines.end(), target);
  if (after) ++at;
  machines.insert(at, std::string(moved));
  return true;
}

}  // namespace ovrin::ui
