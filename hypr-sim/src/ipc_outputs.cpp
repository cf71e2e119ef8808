// The command-socket commands that change outputs: headless outputs made and removed,
// modes, power. Each configuration dialect takes its own forms.

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "ipc_answers.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

// Every created headless output gets this fixed size, whatever its name.
constexpr std::int32_t kHeadlessWidth = 1920;
constexpr std::int32_t kHeadlessHeight = 1080;

// Rejects the empty name and any name containing a space, comma, tab, newline or double quote.
bool is_output_name(std::string_view name) {
  return !name.empty() && name.find_first_of(" ,\t\n\"") == std::string_view::npos;
}

// Rejects bad and duplicate names, then places the new output right of every existing one at y 0.
// For example, with DP-1 at x 0 (width 1920) and HDMI-A-1 at x 1920 (width 2560), right ends at
// 4480.
std::string create_headless(Sim& sim, std::string_view name) {
  if (!is_output_name(name)) return "invalid output name";
  for (const auto& out : sim.options.outputs) {
    if (out.name == name) return fmt::format("output {} already exists", name);
  }
  OutputConfig config;
  config.name = std::string(name);
  config.description = fmt::format("hypr-sim headless {}", name);
  config.width = kHeadlessWidth;
  config.height = kHeadlessHeight;
  std::int32_t right = 0;
  for (const auto& out : sim.options.outputs) {
    right = std::max(right, out.x.value_or(0) + out.width);
  }
  config.x = right;
  config.y = 0;
  // headless_delay_ms picks the case. Below 0, nothing is created. Above 0, the output appears
  // after that many milliseconds. At 0, it is created now.
  if (sim.headless_delay_ms < 0) return "ok";  // answered, never listed
  if (sim.headless_delay_ms > 0) {
    // The lambda copies config but holds sim by reference, so the Sim must outlive the timer. A
    // failed delayed creation is dropped because the reply already went out.
    run_later(sim, sim.headless_delay_ms, [&sim, config] { (void)create_output(sim, config); });
    return "ok";
  }
  return create_output(sim, std::move(config)) ? "ok" : "cannot offer the output";
}

// Accepts only a whole non-negative decimal integer. "250" gives 250, while "250ms", "-5", "" and
// values beyond int's range give nullopt.
std::optional<int> parse_ms(std::string_view text) {
  int ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0) return std::nullopt;
  return ms;
}

// One pending delayed call: the function to run and the timer source that fires it, kept so the
// callback can remove its own source.
struct LaterCall {
  std::function<void()> fn;
  wl_event_source* source = nullptr;
};

// Takes back the ownership that run_later released, so the LaterCall is freed on return. Removing
// the source first makes each timer fire once. Exceptions are logged and swallowed because this
// noexcept callback runs from the event loop.
int on_later(void* data) noexcept {
  std::unique_ptr<LaterCall> call(static_cast<LaterCall*>(data));
  wl_event_source_remove(call->source);
  try {
    call->fn();
  } catch (const std::exception& e) {
    log_sim.error("delayed call failed", ovrin::log::kv("error", std::string_view(e.what())));
  }
  return 0;
}

// NAME,WxH@HZ,POSITION,SCALE (Hyprland's monitor rule; the position is not used).
std::string apply_monitor_rule(Sim& sim, std::string_view name, std::string_view mode, std::string_view scale_text) {
  // The mode must be WxH with an optional @HZ. The refresh is matched but never passed on, so only
  // width, height and scale change.
  static const std::regex kMode(R"((\d+)x(\d+)(@[0-9.]+)?)");
  std::cmatch m;
  if (!std::regex_match(mode.begin(), mode.end(), m, kMode)) return fmt::format("invalid mode {}", mode);
  double scale = 0;
  // The whole scale text must parse as a number; !(scale > 0) rejects zero, negatives and NaN.
  const auto [end, ec] = std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), scale);
  if (ec != std::errc() || end != scale_text.data() + scale_text.size() || !(scale > 0)) {
    return fmt::format("invalid scale {}", scale_text);
  }
  if (!set_output_mode(sim, name, std::stoi(m[1].str()), std::stoi(m[2].str()), scale)) {
    return fmt::format("no monitor {}", name);
  }
  return "ok";
}

// Only outputs in the options list can change power. "on" removes the name from dpms_off and "off"
// adds it; repeating either leaves the state as it is.
std::string set_dpms(Sim& sim, std::string_view action, std::string_view name) {
  const bool known = std::any_of(sim.options.outputs.begin(), sim.options.outputs.end(),
                                 [&](const OutputConfig& out) { return out.name == name; });
  if (!known) return fmt::format("no monitor {}", name);
  if (action == "on") {
    sim.dpms_off.erase(std::string(name));
  } else if (action == "off") {
    sim.dpms_off.insert(std::string(name));
  } else {
    return fmt::format("invalid dpms action {}", action);
  }
  return "ok";
}

}  // namespace

std::string answer_output(Sim& sim, const IpcRequest& request) {
  static const std::regex kCreate(R"(create headless (\S+))");
  static const std::regex kRemove(R"(remove (\S+))");
  std::cmatch m;
  const auto rest = request.rest;
  if (std::regex_match(rest.begin(), rest.end(), m, kCreate)) return create_headless(sim, m[1].str());
  if (std::regex_match(rest.begin(), rest.end(), m, kRemove)) {
    // The power state is cleared first, so a later output with the same name starts with DPMS on.
    sim.dpms_off.erase(m[1].str());
    return remove_output(sim, m[1].str()) ? "ok" : fmt::format("no output {}", m[1].str());
  }
  return "invalid output command";
}

std::string answer_keyword(Sim& sim, const IpcRequest& request) {
  switch (sim.options.ipc_dialect) {
    case IpcDialect::Bare:
      return "unknown request";
    case IpcDialect::Lua:
      return "keyword is not available: the configuration is non-legacy, use eval";
    case IpcDialect::Legacy:
      break;
  }
  // Matches four comma-separated fields, e.g. "monitor DP-1,2560x1440@144,0x0,1.5". The third
  // field, the position, is dropped.
  static const std::regex kMonitor(R"(monitor ([^,]+),([^,]+),([^,]+),([^,]+))");
  std::cmatch m;
  if (!std::regex_match(request.rest.begin(), request.rest.end(), m, kMonitor)) return "unknown keyword";
  return apply_monitor_rule(sim, m[1].str(), m[2].str(), m[4].str());
}

// Each dpms form is refused in one dialect: the plain form in Lua, the hl.dsp.dpms call in Legacy.
// Bare takes both.
std::string answer_dispatch(Sim& sim, const IpcRequest& request) {
  static const std::regex kPlain(R"(dpms (on|off) (\S+))");
  static const std::regex kLua(R"re(hl\.dsp\.dpms\(\{ action = "(on|off)", monitor = "([^"]+)" \}\))re");
  std::cmatch m;
  const auto rest = request.rest;
  if (std::regex_match(rest.begin(), rest.end(), m, kPlain)) {
    if (sim.options.ipc_dialect == IpcDialect::Lua) return "dispatchers are lua functions now: use hl.dsp.dpms";
    return set_dpms(sim, m[1].str(), m[2].str());
  }
  if (std::regex_match(rest.begin(), rest.end(), m, kLua)) {
    if (sim.options.ipc_dialect == IpcDialect::Legacy) return "invalid dispatcher";
    return set_dpms(sim, m[1].str(), m[2].str());
  }
  // Dispatchers the stand-in does not implement do nothing, as commands it does not know.
  return "unknown request";
}

// The hl.monitor call must match byte for byte, including spacing and field order. As with
// keyword, the position is parsed but ignored.
std::string answer_eval(Sim& sim, const IpcRequest& request) {
  if (sim.options.ipc_dialect == IpcDialect::Legacy) return "unknown request";
  static const std::regex kMonitor(
      R"re(hl\.monitor\(\{ output = "([^"]+)", mode = "([^"]+)", position = "([^"]+)", scale = ([^ ]+) \}\))re");
  std::cmatch m;
  if (!std::regex_match(request.rest.begin(), request.rest.end(), m, kMonitor)) return "eval: cannot run this";
  return apply_monitor_rule(sim, m[1].str(), m[2].str(), m[4].str());
}

// Schedules fn once on sim's event loop after ms milliseconds. If no timer can be added, fn is
// dropped without running.
void run_later(Sim& sim, int ms, std::function<void()> fn) {
  auto call = std::make_unique<LaterCall>(LaterCall{std::move(fn), nullptr});
  call->source = wl_event_loop_add_timer(sim.loop(), &on_later, call.get());
  if (call->source == nullptr) {
    log_sim.error("cannot add a timer");
    return;
  }
  // A timer of 0 ms is disarmed: the earliest is 1.
  wl_event_source_timer_update(call->source, std::max(ms, 1));
  (void)call.release();  // on_later owns it
}

// Registers four control commands, each holding sim by reference and answering "ok" or a line
// starting "error:".
void add_output_controls(Sim& sim) {
  // "ipc-delay PREFIX MS": requests starting with PREFIX are answered MS late (0: at once).
  sim.controls.emplace("ipc-delay", [&sim](ControlArgs args) -> std::string {
    // Needs exactly PREFIX and MS. A delay of 0 erases the prefix's entry rather than storing 0.
    const auto ms = args.size() == 2 ? parse_ms(args[1]) : std::nullopt;
    if (!ms) return "error: usage: ipc-delay PREFIX MS";
    if (*ms == 0) {
      sim.ipc_delays.erase(std::string(args[0]));
    } else {
      sim.ipc_delays[std::string(args[0])] = *ms;
    }
    return "ok";
  });
  // "ipc-refuse PREFIX on|off": requests starting with PREFIX are refused without effect.
  sim.controls.emplace("ipc-refuse", [&sim](ControlArgs args) -> std::string {
    // Any argument count other than two, or a value other than on/off, is a usage error.
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return "error: usage: ipc-refuse PREFIX on|off";
    if (args[1] == "on") {
      sim.ipc_refusals.emplace(args[0]);
    } else {
      sim.ipc_refusals.erase(std::string(args[0]));
    }
    return "ok";
  });
  // "headless-delay MS|never": created outputs are listed MS after the answer, or never.
  sim.controls.emplace("headless-delay", [&sim](ControlArgs args) -> std::string {
    // "never" is stored as -1, which create_headless treats as answering without creating.
    if (args.size() == 1 && args[0] == "never") {
      sim.headless_delay_ms = -1;
      return "ok";
    }
    const auto ms = args.size() == 1 ? parse_ms(args[0]) : std::nullopt;
    if (!ms) return "error: usage: headless-delay MS|never";
    sim.headless_delay_ms = *ms;
    return "ok";
  });
  // "dpms NAME on|off": the desktop's idle handling switching an output.
  sim.controls.emplace("dpms", [&sim](ControlArgs args) -> std::string {
    if (args.size() != 2) return "error: usage: dpms NAME on|off";
    // The control takes NAME then action, the reverse of set_dpms's parameters. Failures get an
    // "error: " prefix, e.g. "error: no monitor X".
    const auto reply = set_dpms(sim, args[1], args[0]);
    return reply == "ok" ? reply : "error: " + reply;
  });
}

}  // namespace hypr::sim
