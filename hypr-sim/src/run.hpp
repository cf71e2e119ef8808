#pragma once

#include "hypr-sim/options.hpp"

namespace hypr::sim {

// Serves until SIGTERM or SIGINT; returns the exit status.
[[nodiscard]] int run_sim(SimOptions options);

}  // namespace hypr::sim
