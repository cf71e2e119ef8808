/*
 * Turns the text of command-line settings into outputs, protocol globals, seat capabilities,
 * device numbers and typed option values, and then lays the outputs out. Every parser returns
 * either the value or an error message that quotes the input. Numbers go through parse_number,
 * which must consume the whole text. Globals are looked up in the kGlobalKinds table, which holds
 * the highest version of each interface. parse_global_choice checks only the name and a non-zero
 * version, so check_globals has to run on the chosen list to enforce each maximum. place_outputs
 * runs on the finished list of outputs to fill in positions left unset and to pick the focused
 * output.
 */
#include "hypr-sim/options.hpp"

#include <sys/sysmacros.h>

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace hypr::sim {
namespace {

// Each entry gives the interface name and the highest version accepted for it. Lookups scan the
// whole table without stopping, so if a name appeared twice the later entry would win.
constexpr std::array kGlobalKinds{
    GlobalKind{"wl_output", 4, true},
    GlobalKind{"wl_seat", 7, true},
    GlobalKind{"wl_shm", 1, true},
    GlobalKind{"zwp_linux_dmabuf_v1", 4, false},
    GlobalKind{"ext_output_image_capture_source_manager_v1", 1, true},
    GlobalKind{"ext_image_copy_capture_manager_v1", 1, true},
    GlobalKind{"zwp_virtual_keyboard_manager_v1", 1, true},
    GlobalKind{"zwlr_virtual_pointer_manager_v1", 2, true},
    GlobalKind{"ext_data_control_manager_v1", 1, true},
};

// Empty fields are kept, so "a,,b" gives "a", "", "b" and an empty text gives one empty part. The
// result therefore always has at least one element.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed, so "12x" fails. For integer types, from_chars accepts a
  // leading '-' only for signed types and never accepts '+'.
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  auto value = parse_number<double>(text);
  // from_chars also reads "inf" and "nan", which are rejected here.
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

// "WxH" with two numbers of type T.
template <class T>
std::optional<std::pair<T, T>> parse_pair(std::string_view text) {
  // The text is split at the first 'x'. "-1920x0" gives -1920 and 0, while "1x2x3" fails because
  // "2x3" is not a number.
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto a = parse_number<T>(text.substr(0, x));
  auto b = parse_number<T>(text.substr(x + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace

std::span<const GlobalKind> global_kinds() { return kGlobalKinds; }

tl::expected<OutputConfig, std::string> parse_output_config(std::string_view text) {
  const auto parts = split(text, ',');
  if (parts.size() < 2 || parts[0].empty()) {
    return tl::unexpected(fmt::format("output `{}`: expected NAME,WIDTHxHEIGHT[@HZ][,key=value...]", text));
  }
  OutputConfig config;
  config.name = std::string(parts[0]);

  std::string_view mode = parts[1];
  if (const auto at = mode.find('@'); at != std::string_view::npos) {
    const auto hz = parse_double(mode.substr(at + 1));
    // The refresh rate must lie in the range (0, 1000] Hz.
    if (!hz || *hz <= 0 || *hz > 1000) {
      return tl::unexpected(fmt::format("output `{}`: bad refresh rate `{}`", text, mode.substr(at + 1)));
    }
    // The rate is stored in millihertz and rounded, so 59.94 becomes 59940.
    config.refresh_mhz = static_cast<std::int32_t>(std::lround(*hz * 1000.0));
    mode = mode.substr(0, at);
  }
  const auto size = parse_pair<std::int32_t>(mode);
  if (!size || size->first <= 0 || size->second <= 0) {
    return tl::unexpected(fmt::format("output `{}`: bad size `{}`", text, mode));
  }
  config.width = size->first;
  config.height = size->second;

  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto part = parts[i];
    const auto eq = part.find('=');
    const auto key = part.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    // The flags count only when written bare: "focused=1" falls through to the unknown-setting
    // error.
    if (key == "focused" && eq == std::string_view::npos) {
      config.focused = true;
    } else if (key == "disabled" && eq == std::string_view::npos) {
      config.disabled = true;
    } else if (key == "scale") {
      const auto scale = parse_double(value);
      if (!scale || *scale <= 0 || *scale > 16) {
        return tl::unexpected(fmt::format("output `{}`: bad scale `{}`", text, value));
      }
      config.scale = *scale;
    } else if (key == "transform") {
      const auto transform = parse_number<std::uint32_t>(value);
      // An odd transform swaps width and height when place_outputs measures the output.
      if (!transform || *transform > 7) {
        return tl::unexpected(fmt::format("output `{}`: transform must be 0..7, got `{}`", text, value));
      }
      config.transform = *transform;
    } else if (key == "pos") {
      // A negative position is written like -1920x0.
      const auto pos = parse_pair<std::int32_t>(value);
      // The position is not range-checked, so negative coordinates are allowed.
      if (!pos) return tl::unexpected(fmt::format("output `{}`: bad position `{}`", text, value));
      config.x = pos->first;
      config.y = pos->second;
    } else if (key == "description" && eq != std::string_view::npos) {
      config.description = std::string(value);
    } else {
      return tl::unexpected(fmt::format("output `{}`: unknown setting `{}`", text, part));
    }
  }
  if (config.description.empty()) config.description = fmt::format("hypr-sim {}", config.name);
  return config;
}

// "wl_seat@5" asks for version 5, and a bare "wl_seat" takes the table maximum of 7. A version
// above the maximum passes here and is rejected only by check_globals.
tl::expected<GlobalChoice, std::string> parse_global_choice(std::string_view text) {
  const auto at = text.find('@');
  GlobalChoice choice{std::string(text.substr(0, at)), 0};
  const GlobalKind* kind = nullptr;
  for (const auto& k : kGlobalKinds) {
    if (k.interface == choice.interface) kind = &k;
  }
  if (kind == nullptr) return tl::unexpected(fmt::format("unknown global `{}`", choice.interface));
  if (at == std::string_view::npos) {
    choice.version = kind->max_version;
  } else {
    const auto version = parse_number<std::uint32_t>(text.substr(at + 1));
    if (!version || *version == 0) {
      return tl::unexpected(fmt::format("global `{}`: bad version `{}`", text, text.substr(at + 1)));
    }
    choice.version = *version;
  }
  return choice;
}

tl::expected<void, std::string> check_globals(const std::vector<GlobalChoice>& globals) {
  for (const auto& choice : globals) {
    const GlobalKind* kind = nullptr;
    for (const auto& k : kGlobalKinds) {
      if (k.interface == choice.interface) kind = &k;
    }
    if (kind == nullptr) return tl::unexpected(fmt::format("unknown global `{}`", choice.interface));
    // Version 0 is rejected here as well, because a GlobalChoice can be built without going
    // through parse_global_choice.
    if (choice.version == 0 || choice.version > kind->max_version) {
      return tl::unexpected(fmt::format("hypr-sim implements {} up to version {}, not {}", choice.interface,
                                        kind->max_version, choice.version));
    }
  }
  return {};
}

// The names map to the wl_seat capability bits, so "pointer,keyboard" gives 3 and repeated names
// do not change the result. "none" is accepted only on its own, and an empty text fails as an
// unknown capability "".
tl::expected<std::uint32_t, std::string> parse_seat_capabilities(std::string_view text) {
  if (text == "none") return 0u;
  std::uint32_t caps = 0;
  for (const auto part : split(text, ',')) {
    if (part == "pointer") {
      caps |= 1;
    } else if (part == "keyboard") {
      caps |= 2;
    } else if (part == "touch") {
      caps |= 4;
    } else {
      return tl::unexpected(fmt::format("unknown seat capability `{}` (pointer, keyboard, touch or none)", part));
    }
  }
  return caps;
}

// For example, "226:128" is combined by makedev. A sign, a missing part or any extra text makes
// the parse fail.
tl::expected<std::uint64_t, std::string> parse_device_number(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(fmt::format("device `{}`: expected MAJOR:MINOR", text));
  }
  const auto major_part = parse_number<std::uint32_t>(text.substr(0, colon));
  const auto minor_part = parse_number<std::uint32_t>(text.substr(colon + 1));
  if (!major_part || !minor_part) return tl::unexpected(fmt::format("device `{}`: expected MAJOR:MINOR", text));
  return static_cast<std::uint64_t>(makedev(*major_part, *minor_part));
}

// The type is split off at the first ':' after the '=', so "title=str:a:b" stores the string
// "a:b". A str value may be empty, but the name may not.
tl::expected<std::pair<std::string, OptionSetting>, std::string> parse_option_setting(std::string_view text) {
  const auto eq = text.find('=');
  const auto bad = [&] {
    return tl::unexpected(
        fmt::format("option `{}`: expected NAME=int:N, NAME=float:X, NAME=str:TEXT or NAME=bool:true|false", text));
  };
  if (eq == std::string_view::npos || eq == 0) return bad();
  const auto name = text.substr(0, eq);
  const auto typed = text.substr(eq + 1);
  const auto colon = typed.find(':');
  if (colon == std::string_view::npos) return bad();
  const auto type = typed.substr(0, colon);
  const auto value = typed.substr(colon + 1);
  OptionSetting setting;
  if (type == "int") {
    const auto number = parse_number<std::int64_t>(value);
    if (!number) return bad();
    setting.kind = OptionSetting::Kind::Int;
    setting.int_value = *number;
  } else if (type == "float") {
    const auto number = parse_double(value);
    if (!number) return bad();
    setting.kind = OptionSetting::Kind::Float;
    setting.float_value = *number;
  } else if (type == "str") {
    setting.kind = OptionSetting::Kind::Str;
    setting.str_value = std::string(value);
  } else if (type == "bool" && (value == "true" || value == "false")) {
    setting.kind = OptionSetting::Kind::Bool;
    setting.bool_value = value == "true";
  } else {
    return bad();
  }
  return std::pair{std::string(name), setting};
}

// The first pass finds the right edge of every enabled output that already has an x. Each enabled
// output without an x is then placed after that edge at y 0, in list order. For example, if output
// A is 1920x1080 at 0x0 and output B is 2560x1440 with scale 2 and no position, B lands at x 1920.
// Disabled outputs without a position end up at (0, 0).
void place_outputs(std::vector<OutputConfig>& outputs) {
  std::int32_t next_x = 0;
  for (const auto& out : outputs) {
    if (out.x && !out.disabled) {
      const bool rotated = (out.transform & 1U) != 0;
      const auto width = rotated ? out.height : out.width;
      // The width is measured in logical pixels and rounded, so a width of 2560 at scale 1.5 takes
      // 1707.
      next_x = std::max(next_x, *out.x + static_cast<std::int32_t>(std::lround(width / out.scale)));
    }
  }
  for (auto& out : outputs) {
    if (out.x || out.disabled) continue;
    out.x = next_x;
    out.y = 0;
    const bool rotated = (out.transform & 1U) != 0;
    const auto width = rotated ? out.height : out.width;
    next_x += static_cast<std::int32_t>(std::lround(width / out.scale));
  }
  for (auto& out : outputs) {
    // This fills in a y left unset next to an explicit x, as well as both coordinates of disabled
    // outputs.
    if (!out.x) out.x = 0;
    if (!out.y) out.y = 0;
  }
  bool any_focused = false;
  // If no output is marked focused, the first enabled output becomes focused. If every output is
  // disabled, none is focused.
  for (const auto& out : outputs) any_focused = any_focused || out.focused;
  if (!any_focused) {
    for (auto& out : outputs) {
      if (!out.disabled) {
        out.focused = true;
        break;
      }
    }
  }
}

}  // namespace hypr::sim
