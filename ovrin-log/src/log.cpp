/*
 * Parses the OVRIN_LOG filter, resolves each target's level and writes finished lines through one
 * process-wide `State`. That state holds the filter, the spdlog logger and a generation counter
 * behind a shared mutex. `init` replaces the filter and logger under the exclusive lock and then
 * bumps the generation. `Target::enabled` compares its cached generation with that counter and
 * re-resolves its level under the shared lock when they differ, so a new filter takes effect on
 * each target's next call. `emit` takes the logger and, if `init` never ran, installs one from the
 * environment first.
 */
#include "ovrin-log/log.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "ovrin-log/escape.hpp"

namespace ovrin::log {
namespace {

// `filter` and `logger` are read and replaced only under `mutex`; `generation` is read without the
// lock.
struct State {
  std::shared_mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  // Starts at 1 so a Target's zero generation always triggers a first resolve.
  std::atomic<std::uint64_t> generation{1};
};

// Never destroyed: a thread still running while the process exits (one left stuck in a
// compositor call, one still reaching the session bus) may log until the very end.
State& state() {
  // Binding a reference to a heap object means no static destructor is registered for it.
  static State& s = *new State;
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  for (const auto& [name, level] : names) {
    // The names are lower case and only the input is lowered, so "WARN" and "OFF" match while an
    // unknown word gives nullopt.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Letters, digits, '_', ':' and '-' only, so "bad target" (with a blank) and "verbose!" are
// rejected.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// One directive: a level alone, a target alone (everything under it), or `target=level`.
std::optional<Directive> parse_directive(std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    // A level name is tried first, so an item such as "info" always sets the default level rather
    // than naming a target.
    if (auto level = parse_level(item)) return Directive{"", *level};
    // A bare target turns on everything under it, down to Trace.
    if (valid_target(item)) return Directive{std::string(item), Level::Trace};
    return std::nullopt;
  }
  // Both sides are trimmed, so " hypr_wl = OFF " is accepted, while "=trace" leaves an empty
  // target and is rejected.
  const auto target = trim(item.substr(0, eq));
  const auto level = parse_level(trim(item.substr(eq + 1)));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

bool matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // For example, "ovrin_server::writer" matches "ovrin_server::writer::queue" but not
  // "ovrin_server::writers".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

spdlog::sink_ptr make_sink(bool color, Stream stream) {
  if (stream == Stream::Stdout) {
    // Colour is forced even when the stream is not a terminal; only NO_COLOR decides it.
    if (color) return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
    return std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  if (color) return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always);
  return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

std::shared_ptr<spdlog::logger> make_logger(bool color, Stream stream) {
  auto logger = std::make_shared<spdlog::logger>("ovrin", make_sink(color, stream));
  // A UTC timestamp with fractional seconds, then the level padded to five characters inside the
  // colour range; `%v` carries "target: message".
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // The logger passes every level, because `Target::enabled` has already filtered before a line is
  // built. Flushing on every line means nothing waits in a buffer at exit or when output is
  // captured.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) {
  for (auto& d : directives) {
    if (d.target.empty()) {
      // A later default directive replaces an earlier one.
      default_level_ = d.level;
    } else {
      directives_.push_back(std::move(d));
    }
  }
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The strict `>` keeps the first of two equally long targets, so "a=debug,a=warn" resolves "a"
    // to Debug.
    if (matches(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : default_level_;
}

std::optional<Filter> parse_filter(std::string_view text) {
  // A typo in one directive costs only that directive: the rest of the filter still
  // decides, so the reconnect and fall-back messages asked for stay visible.
  std::vector<Directive> directives;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    // The last item takes the rest of the text and empties it, which ends the loop; empty items
    // such as those in "," are skipped.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    if (auto directive = parse_directive(item)) directives.push_back(std::move(*directive));
  }
  // With no valid directive, `init_from_env` falls back to `Filter{}`, which writes errors only.
  if (directives.empty()) return std::nullopt;
  return Filter(std::move(directives));
}

void init(Filter filter, bool color, Stream stream) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  s.logger = make_logger(color, stream);
  // The generation is bumped after the new filter is in place, so a target that sees the new
  // number resolves its level against the new filter.
  s.generation.fetch_add(1);
}

void init_from_env(Stream stream) {
  const char* filter_text = std::getenv("OVRIN_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  auto filter = filter_text ? parse_filter(filter_text) : std::nullopt;
  // NO_COLOR set but empty still gives colour.
  init(filter.value_or(Filter{}), !(no_color && *no_color), stream);
}

bool Target::enabled(Level level) const {
  const auto current = detail::filter_generation();
  // A Target starts at generation 0 and the state at 1, so the first call always resolves its
  // level; later calls take the lock only after an `init`.
  if (generation_.load(std::memory_order_acquire) != current) {
    level_.store(detail::resolve_level(name_), std::memory_order_relaxed);
    generation_.store(current, std::memory_order_release);
  }
  // A request at `Off` is never written, whatever the filter says.
  return level != Level::Off && level >= level_.load(std::memory_order_relaxed);
}

namespace detail {

std::uint64_t filter_generation() { return state().generation.load(std::memory_order_acquire); }

Level resolve_level(std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.level_for(target);
}

void append_value(fmt::memory_buffer& out, std::string_view value) {
  // For example, `path="/tmp/a b"` is quoted because of the blank, `kind=shm` is not, and an empty
  // value becomes `""`.
  const bool needs_quotes =
      value.empty() || value.find_first_of(" =\"\t\n") != std::string_view::npos || !needs_no_escape(value);
  if (!needs_quotes) {
    out.append(value);
    return;
  }
  const std::string text = quoted_text(value);
  out.append(text);
}

void append_message(fmt::memory_buffer& out, std::string_view message) {
  if (needs_no_escape(message)) {
    out.append(message);
    return;
  }
  const std::string text = escape_controls(message);
  out.append(text);
}

void emit(Level level, std::string_view target, const fmt::memory_buffer& line) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(s.mutex);
    // Copying the shared_ptr keeps this logger alive while the line is written, even if `init`
    // swaps it at the same time.
    logger = s.logger;
  }
  if (!logger) {
    // Nobody called init: behave as with OVRIN_LOG unset, honouring NO_COLOR.
    init_from_env();
    std::shared_lock lock(s.mutex);
    logger = s.logger;
  }
  // The target goes in front of the escaped message and fields as "target: ".
  logger->log(to_spdlog(level), "{}: {}", target, std::string_view(line.data(), line.size()));
}

}  // namespace detail
}  // namespace ovrin::log
