/*
 * Answers Hyprland-style command-socket requests from the simulator's state. answer_ipc splits the
 * raw command with parse_ipc_request into a JSON flag, a command name and the rest, whose views
 * point into the command text. It then hands the Sim and the request to the first kCommands entry
 * whose name matches. The two read-only answers here, monitors and getoption, reply in JSON or in
 * Hyprland's text form depending on the flag. The commands that change outputs live in
 * ipc_outputs.cpp and are only listed in the table here.
 */
#include "ipc_answers.hpp"

#include "sim.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hypr::sim {
namespace {

using Request = IpcRequest;

nlohmann::json monitor_json(const OutputConfig& out, std::size_t id, bool dpms_on) {
  const double refresh_hz = out.refresh_mhz / 1000.0;
  return {
      {"id", id},
      {"name", out.name},
      {"description", out.description},
      {"make", "hypr-sim"},
      {"model", out.name},
      {"serial", ""},
      {"width", out.width},
      {"height", out.height},
      {"refreshRate", refresh_hz},
      {"x", out.x.value_or(0)},
      {"y", out.y.value_or(0)},
      {"activeWorkspace", {{"id", id + 1}, {"name", std::to_string(id + 1)}}},
      {"specialWorkspace", {{"id", 0}, {"name", ""}}},
      {"reserved", std::array{0, 0, 0, 0}},
      {"scale", out.scale},
      {"transform", out.transform},
      {"focused", out.focused},
      {"dpmsStatus", dpms_on},
      {"vrr", false},
      {"activelyTearing", false},
      {"disabled", out.disabled},
      {"currentFormat", "XRGB8888"},
      {"mirrorOf", "none"},
      {"availableModes", std::array{fmt::format("{}x{}@{:.2f}Hz", out.width, out.height, refresh_hz)}},
  };
}

// Only the exact rest "all" includes disabled outputs; any other rest lists enabled ones only.
// DPMS counts as on unless the output's name is in dpms_off.
std::string monitors(Sim& sim, const Request& request) {
  const auto& options = sim.options;
  const bool all = request.rest == "all";
  if (request.json) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < options.outputs.size(); ++i) {
      if (all || !options.outputs[i].disabled) list.push_back(monitor_json(options.outputs[i], i, !sim.dpms_off.contains(options.outputs[i].name)));
    }
    return list.dump(2);
  }
  std::string text;
  for (std::size_t i = 0; i < options.outputs.size(); ++i) {
    const auto& out = options.outputs[i];
    if (!all && out.disabled) continue;
    // The text form writes one block per output, each ending in a blank line. Refresh is printed
    // with five decimals (60.00000) and dpmsStatus as 1 or 0.
    text += fmt::format("Monitor {} (ID {}):\n\t{}x{}@{:.5f} at {}x{}\n\tdescription: {}\n\tscale: {:.2f}\n"
                        "\ttransform: {}\n\tfocused: {}\n\tdpmsStatus: {}\n\tdisabled: {}\n\n",
                        out.name, i, out.width, out.height, out.refresh_mhz / 1000.0, out.x.value_or(0),
                        out.y.value_or(0), out.description, out.scale, out.transform, out.focused ? "yes" : "no",
                        sim.dpms_off.contains(out.name) ? 0 : 1, out.disabled ? "true" : "false");
  }
  return text;
}

std::string get_option(Sim& sim, const Request& request) {
  const auto& options = sim.options;
  // The whole rest is the name, so "getoption a b" looks up "a b". An unknown name gets the same
  // plain reply whether or not JSON was asked for.
  const auto found = options.hypr_options.find(std::string(request.rest));
  if (found == options.hypr_options.end()) return "no such option";
  const auto& setting = found->second;
  nlohmann::json reply{{"option", found->first}};
  std::string value_text;
  switch (setting.kind) {
    case OptionSetting::Kind::Int:
      reply["int"] = setting.int_value;
      value_text = fmt::format("int: {}", setting.int_value);
      break;
    case OptionSetting::Kind::Float:
      reply["float"] = setting.float_value;
      value_text = fmt::format("float: {:.6f}", setting.float_value);
      break;
    case OptionSetting::Kind::Str:
      reply["str"] = setting.str_value;
      value_text = fmt::format("str: {}", setting.str_value);
      break;
    case OptionSetting::Kind::Bool:
      reply["bool"] = setting.bool_value;
      value_text = fmt::format("bool: {}", setting.bool_value);
      break;
  }
  // Every found option reports set: true. This JSON reply is compact, while monitors indents by
  // two spaces.
  reply["set"] = true;
  if (request.json) return reply.dump();
  return fmt::format("{}\nset: true\n", value_text);
}

// The commands the stand-in answers. Commands that change the session (creating
// outputs, modes, power) add a line here.
struct IpcCommand {
  std::string_view name;
  std::string (*answer)(Sim&, const Request&);
};
// Names are matched exactly, in this order; each new command needs a line here.
constexpr std::array kCommands{
    IpcCommand{"monitors", &monitors},
    IpcCommand{"getoption", &get_option},
    IpcCommand{"output", &answer_output},
    IpcCommand{"keyword", &answer_keyword},
    IpcCommand{"dispatch", &answer_dispatch},
    IpcCommand{"eval", &answer_eval},
};

}  // namespace

// For example, "j/monitors all" gives json true, name "monitors" and rest "all", while "monitors"
// alone gives an empty rest. Any flag text before the slash that contains 'j' turns JSON on.
IpcRequest parse_ipc_request(std::string_view command) {
  IpcRequest request;
  const auto space = command.find(' ');
  const auto slash = command.find('/');
  // A slash is taken as the flag separator only before the first space, so "dispatch exec a/b"
  // keeps its slash in the rest. With no space at all, find returns npos and any slash qualifies.
  if (slash != std::string_view::npos && slash < space) {
    request.json = command.substr(0, slash).find('j') != std::string_view::npos;
    command.remove_prefix(slash + 1);
  }
  const auto word_end = command.find(' ');
  request.name = command.substr(0, word_end);
  request.rest = word_end == std::string_view::npos ? std::string_view{} : command.substr(word_end + 1);
  return request;
}

// An empty command has an empty name, which no table entry has, so it falls through to "unknown
// request" like any unknown name.
std::string answer_ipc(Sim& sim, std::string_view command) {
  const auto request = parse_ipc_request(command);
  for (const auto& known : kCommands) {
    if (known.name == request.name) return known.answer(sim, request);
  }
  return "unknown request";
}

}  // namespace hypr::sim
