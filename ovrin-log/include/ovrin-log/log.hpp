#pragma once
// Structured logging shared by every program and library.
//
// Each component declares its targets once, e.g.
//   inline const ovrin::log::Target log_writer{"ovrin_server::writer"};
// and logs a message followed by named fields:
//   log_writer.info("capture ring allocated", kv("w", w), kv("h", h));
// which prints `... INFO ovrin_server::writer: capture ring allocated w=1920 h=1080`.
//
// The filter comes from OVRIN_LOG (directives such as `info,ovrin_server::writer=debug`);
// an invalid directive is skipped, and when the variable is unset, empty or holds no valid
// directive only errors are written. Output goes to standard
// error (the desktop client picks standard output), coloured unless NO_COLOR is non-empty.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ovrin::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// One directive of a filter: a target prefix (empty for the default) and its level.
struct Directive {
  std::string target;
  Level level;
};

// A parsed filter. `level_for` picks the directive with the longest target that
// matches at a "::" boundary, falling back to the default directive.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  [[nodiscard]] Level level_for(std::string_view target) const;

 private:
  std::vector<Directive> directives_;
  Level default_level_ = Level::Error;
};

// Parses `info,ovrin_server::writer=debug`, skipping invalid directives. Returns nothing
// when no directive is valid.
[[nodiscard]] std::optional<Filter> parse_filter(std::string_view text);

// Where log lines are written.
enum class Stream : std::uint8_t { Stderr, Stdout };

// Installs the filter from OVRIN_LOG and the colour choice from NO_COLOR.
void init_from_env(Stream stream = Stream::Stderr);
// Installs an explicit filter; `color` picks the coloured sink. Used by tests and init_from_env.
void init(Filter filter, bool color, Stream stream = Stream::Stderr);

template <class T>
struct Field {
  std::string_view key;
  const T& value;
};

template <class T>
[[nodiscard]] Field<T> kv(std::string_view key, const T& value) {
  return Field<T>{key, value};
}

namespace detail {
// A field's value, in quotes when it holds blanks, quotes or control characters.
void append_value(fmt::memory_buffer& out, std::string_view value);
// The message, with any control character escaped.
void append_message(fmt::memory_buffer& out, std::string_view message);
void emit(Level level, std::string_view target, const fmt::memory_buffer& line);
std::uint64_t filter_generation();
Level resolve_level(std::string_view target);

template <class T>
void append_field(fmt::memory_buffer& out, const Field<T>& field) {
  out.push_back(' ');
  out.append(field.key);
  out.push_back('=');
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_value(out, std::string_view(field.value));
  } else {
    append_value(out, fmt::format("{}", field.value));
  }
}
}  // namespace detail

class Target {
 public:
  explicit Target(std::string_view name) : name_(name) {}

  [[nodiscard]] std::string_view name() const { return name_; }
  [[nodiscard]] bool enabled(Level level) const;

  template <class... T>
  void log(Level level, std::string_view message, const Field<T>&... fields) const {
    if (!enabled(level)) return;
    fmt::memory_buffer line;
    detail::append_message(line, message);
    (detail::append_field(line, fields), ...);
    detail::emit(level, name_, line);
  }

  template <class... T>
  void trace(std::string_view m, const Field<T>&... f) const { log(Level::Trace, m, f...); }
  template <class... T>
  void debug(std::string_view m, const Field<T>&... f) const { log(Level::Debug, m, f...); }
  template <class... T>
  void info(std::string_view m, const Field<T>&... f) const { log(Level::Info, m, f...); }
  template <class... T>
  void warn(std::string_view m, const Field<T>&... f) const { log(Level::Warn, m, f...); }
  template <class... T>
  void error(std::string_view m, const Field<T>&... f) const { log(Level::Error, m, f...); }

 private:
  std::string_view name_;
  // The level resolved for this target under the filter of `generation_`.
  mutable std::atomic<std::uint64_t> generation_{0};
  mutable std::atomic<Level> level_{Level::Error};
};

}  // namespace ovrin::log
