#pragma once

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

// Opens the tabs of the recent-machines file's `open` list and of the command line,
// then shows the one the command line or the file names.
void open_start_tabs(const AppPtr& app);

}  // namespace ovrin::ui
