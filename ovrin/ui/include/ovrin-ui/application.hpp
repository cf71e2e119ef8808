#pragma once
// The application object: start-up (icon, theme follower) and activation (the window).

#include <functional>

#include "ovrin-ui/app.hpp"
#include "ovrin-ui/cli.hpp"

namespace ovrin::ui {

// Runs the toolkit's main loop until the last window closes; returns the exit status.
// `on_window` sees the window once it is built (the benchmark watches it).
int run_application(Cli cli, std::function<void(const AppPtr&)> on_window = {});

}  // namespace ovrin::ui
