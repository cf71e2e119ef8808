#pragma once
// What the pretend Hyprland answers on its command socket.

#include <string>
#include <string_view>

#include "hypr-sim/options.hpp"

namespace hypr::sim {

// The whole reply to one command, exactly as received (flags such as "j/" included).
[[nodiscard]] std::string answer_ipc(const SimOptions& options, std::string_view command);

}  // namespace hypr::sim
