#pragma once
// The application object: start-up (icon, theme follower) and activation (the window).

#include "ovrin-ui/cli.hpp"

namespace ovrin::ui {

// Runs the toolkit's main loop until the last window closes; returns the exit status.
int run_application(Cli cli);

}  // namespace ovrin::ui
