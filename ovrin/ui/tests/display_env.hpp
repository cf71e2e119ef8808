#pragma once
// A private X display (Xvfb) and session bus (dbus-daemon) for window tests: started
// once, exported through DISPLAY and DBUS_SESSION_BUS_ADDRESS with the toolkit set to
// X11 and software rendering, stopped by process id at the end.

#include <string>

#include <ovrin-transport/child.hpp>

namespace ovrin::ui::testing {

class DisplayEnv {
 public:
  // Starts both; throws std::runtime_error with the reason when either cannot start.
  DisplayEnv();
  DisplayEnv(const DisplayEnv&) = delete;
  DisplayEnv& operator=(const DisplayEnv&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  transport::ChildProcess xvfb_;
  transport::ChildProcess dbus_;
  std::string display_;
};

// Runs `argv` (looked up through PATH) and returns its standard output; throws on a
// failed start or a non-zero exit.
std::string run_tool(const std::vector<std::string>& argv);

}  // namespace ovrin::ui::testing
