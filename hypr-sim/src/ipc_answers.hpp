#pragma once
// What the pretend Hyprland answers on its command socket: a table of commands, each
// answering from (and, for commands that change things, acting on) the stand-in's state.

#include <string>
#include <string_view>

namespace hypr::sim {

struct Sim;

// Hyprland reads "flags/command arguments": flags before a slash ("j" asks for JSON), then
// the command's first word and the rest.
struct IpcRequest {
  bool json = false;
  std::string_view name;
  std::string_view rest;
};
[[nodiscard]] IpcRequest parse_ipc_request(std::string_view command);

// The commands that change outputs (ipc_outputs.cpp).
[[nodiscard]] std::string answer_output(Sim& sim, const IpcRequest& request);
[[nodiscard]] std::string answer_keyword(Sim& sim, const IpcRequest& request);
[[nodiscard]] std::string answer_dispatch(Sim& sim, const IpcRequest& request);
[[nodiscard]] std::string answer_eval(Sim& sim, const IpcRequest& request);

// The whole reply to one command, exactly as received; "unknown request" for commands
// the stand-in does not know.
[[nodiscard]] std::string answer_ipc(Sim& sim, std::string_view command);

}  // namespace hypr::sim
