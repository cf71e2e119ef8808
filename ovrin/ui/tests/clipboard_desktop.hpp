#pragma once
// Stand-ins for the clipboard tests and the clipboard benchmark: a tab's command channel
// as its session holds it, a session thread serving one paste, and xclip as the other
// application on the display.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ovrin-net/network_thread.hpp>

namespace ovrin::ui::testing {

// The receiving end of a tab's command channel, as its session holds it.
struct SessionEnd {
  SessionEnd();
  // Takes every queued command into `taken`.
  void drain();
  template <class C>
  [[nodiscard]] std::vector<C> all() {
    drain();
    std::vector<C> out;
    for (const auto& c : taken) {
      if (const auto* v = std::get_if<C>(&c)) out.push_back(*v);
    }
    return out;
  }

  std::optional<net::CommandSender> sender;
  net::CommandReceiver receiver{nullptr};
  std::vector<net::UiCommand> taken;
};

// Serves `paste` from a thread of its own as a session would: `data` in chunks of 262144
// bytes, waiting for room, then the outcome (`error`, or success).
[[nodiscard]] std::thread serve_paste(net::UiCommand::Paste paste, std::shared_ptr<const std::string> data,
                                      std::optional<std::string> error = std::nullopt);

struct ToolRun {
  int status = -1;
  std::string out;
};
// Runs a program to its end while the main loop keeps serving the display, calling
// `tick` (when given) at least every 5 ms.
[[nodiscard]] ToolRun run_spinning(const std::vector<std::string>& argv, const std::function<void()>& tick = {});

// `xclip` takes the clipboard with the contents of `file` as `type`.
void xclip_copy(const std::filesystem::path& file, const std::string& type);

}  // namespace ovrin::ui::testing
