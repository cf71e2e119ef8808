#pragma once

#include <string_view>

#include "hypr-sim/options.hpp"

namespace hypr::sim {

// Serves until SIGTERM or SIGINT; returns the exit status.
[[nodiscard]] int run_sim(SimOptions options);

// Every control command, one per line with its arguments and what it does, for --help.
[[nodiscard]] std::string_view control_help();

}  // namespace hypr::sim
