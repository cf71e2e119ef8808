#pragma once
// The state of one stand-in compositor: the Wayland display, the options it was started
// with, the record, and what each protocol file keeps. Everything runs on one thread, in
// the display's event loop (Wayland clients, IPC connections and signals alike).

#include <wayland-server-core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ovrin-log/log.hpp>

#include "hypr-sim/options.hpp"
#include "recorder.hpp"

namespace hypr::sim {

inline const ovrin::log::Target log_sim{"hypr_sim"};

struct Seat;
struct ControlSocket;

// A control command's words after its name.
using ControlArgs = std::span<const std::string_view>;
struct Dmabuf;
struct OutputGlobals;

struct DisplayDeleter {
  void operator()(wl_display* d) const noexcept { wl_display_destroy(d); }
};
struct ProtocolLoggerDeleter {
  void operator()(wl_protocol_logger* l) const noexcept { wl_protocol_logger_destroy(l); }
};

struct Sim {
  SimOptions options;
  Recorder recorder;
  std::string socket_name;
  std::string keymap_text;  // xkb_v1 text sent in wl_keyboard.keymap

  // Per-protocol state, owned here so later protocols can reach each other. Declared
  // before the display so it outlives the display's teardown, which destroys every
  // client's resources and runs their destroy handlers.
  std::shared_ptr<Seat> seat;
  std::shared_ptr<Dmabuf> dmabuf;
  std::vector<std::shared_ptr<void>> global_data;  // user data of globals
  std::shared_ptr<OutputGlobals> output_globals;    // null when wl_output is not offered
  std::set<std::string, std::less<>> dpms_off;       // outputs switched off
  // Command-socket requests starting with a prefix are answered (and acted on) this many
  // milliseconds late; other connections are served meanwhile.
  std::map<std::string, int, std::less<>> ipc_delays;
  // Command-socket requests starting with one of these are refused, with no effect.
  std::set<std::string, std::less<>> ipc_refusals;
  // A created headless output appears in the monitor list this many milliseconds after
  // the request was answered; -1: never.
  int headless_delay_ms = 0;
  // Test controls: the line "NAME ARGS..." on the control socket calls controls[NAME](ARGS);
  // the result is the reply ("ok ..." or "error: ..."). Protocol files add their own.
  std::map<std::string, std::function<std::string(ControlArgs)>, std::less<>> controls;

  std::unique_ptr<wl_display, DisplayDeleter> display;
  // The record's hook into the display; declared after it, so destroyed first (the display
  // does not free its loggers).
  std::unique_ptr<wl_protocol_logger, ProtocolLoggerDeleter> request_logger;
  // The control socket's server. Its event sources belong to the display's event loop, so
  // it is declared after the display, to go first.
  std::shared_ptr<ControlSocket> control_socket;

  [[nodiscard]] wl_event_loop* loop() const { return wl_display_get_event_loop(display.get()); }
};

// Each protocol file offers its global(s) at the chosen version. A false return has been
// logged already.
bool add_output_globals(Sim& sim, std::uint32_t version);
bool add_seat_global(Sim& sim, std::uint32_t version);
bool add_shm_global(Sim& sim, std::uint32_t version);
bool add_dmabuf_global(Sim& sim, std::uint32_t version);
bool add_virtual_keyboard_global(Sim& sim, std::uint32_t version);
bool add_virtual_pointer_global(Sim& sim, std::uint32_t version);
bool add_data_control_global(Sim& sim, std::uint32_t version);

// Outputs added, removed or changed while running; every bound wl_output is told. The
// returns say whether the output exists (create: whether its global could be made).
bool create_output(Sim& sim, OutputConfig config);
bool remove_output(Sim& sim, std::string_view name);
bool set_output_mode(Sim& sim, std::string_view name, std::int32_t width, std::int32_t height, double scale,
                     std::optional<std::uint32_t> transform = std::nullopt);
// The name of the output a bound wl_output stands for; empty for another resource.
[[nodiscard]] std::string_view output_name_of(wl_resource* output);
// The controls of outputs and the command socket ("dpms", "ipc-delay", "ipc-refuse",
// "headless-delay").
void add_output_controls(Sim& sim);
// Runs `fn` on the event loop once `ms` milliseconds have passed.
void run_later(Sim& sim, int ms, std::function<void()> fn);

// Offers every global of `sim.options.globals`, in order.
[[nodiscard]] bool add_globals(Sim& sim);

// The one parser of control lines: the words separated by blanks.
[[nodiscard]] std::vector<std::string_view> control_words(std::string_view line);
// The reply to one control line, recorded first.
[[nodiscard]] std::string answer_control(Sim& sim, std::string_view line);
// The controls that belong to no protocol file (keymap events to the seat's keyboards).
void add_base_controls(Sim& sim);
// The screen-capture controls (pictures, faults, the cursor, stats).
void add_capture_controls(Sim& sim);
// Serves the control socket at `path` on the display's event loop: one command per line,
// one reply line per command, written after what the command sent to clients went out.
[[nodiscard]] bool start_control_socket(Sim& sim, const std::filesystem::path& path);

// Writes every request of every client to the record.
void install_request_recorder(Sim& sim);

// The keymap text for the seat's keyboards, from a file or compiled from names.
[[nodiscard]] tl::expected<std::string, std::string> load_keymap(const SimOptions& options);

// A sealed memory file holding `bytes`, for keymaps and format tables. -1 on failure.
[[nodiscard]] int memfd_with(std::string_view name, const void* bytes, std::size_t size);

}  // namespace hypr::sim
