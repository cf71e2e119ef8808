/*
 * Runs one simulated compositor process from start to exit. It blocks SIGTERM and SIGINT, then
 * builds the Sim state in order: the record, the keymap, the runtime directory, the display, the
 * controls and the globals. It then opens the Wayland socket, writes the instance directory with
 * its lock file, and starts the command and control sockets. Only after all of that does it print
 * a ready line and run the display's event loop until a signal ends it. Any setup failure is
 * logged and returns 1 before the loop starts; a stop by signal tears down in a fixed order and
 * returns 0.
 */
#include "run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "ipc.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

namespace fs = std::filesystem;

// The instance directory H/<signature> with hyprland.lock (process id, then the Wayland
// socket name) and the command socket; removed again on a clean exit. A stand-in that is
// killed leaves it behind, like a crashed compositor.
class InstanceDir {
 public:
  // Makes the directory, where an existing one is no error, and truncates the lock to two lines,
  // e.g. "4242\nwayland-1\n". The object is returned only once both steps succeeded, so a failure
  // leaves nothing for a destructor to remove.
  static tl::expected<InstanceDir, std::string> create(const fs::path& dir, const std::string& socket_name) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    std::ofstream lock(dir / "hyprland.lock", std::ios::trunc);
    lock << getpid() << '\n' << socket_name << '\n';
    lock.close();
    // Checked after close, because the stream's failbit sticks: a failed open, write or flush all
    // show up here.
    if (!lock) return tl::unexpected(fmt::format("write {}", (dir / "hyprland.lock").string()));
    InstanceDir instance;
    instance.dir_ = dir;
    return instance;
  }
  InstanceDir() = default;
  // The moved-from object keeps an empty path, so only one destructor removes the directory when
  // tl::expected hands the value on.
  InstanceDir(InstanceDir&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  InstanceDir& operator=(InstanceDir&&) = delete;
  InstanceDir(const InstanceDir&) = delete;
  InstanceDir& operator=(const InstanceDir&) = delete;
  // A default-constructed or moved-from object does nothing. Errors are ignored, and a directory
  // that still holds other entries stays.
  ~InstanceDir() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove(dir_ / "hyprland.lock", ignored);
    fs::remove(dir_, ignored);  // only when empty
  }

 private:
  fs::path dir_;
};

// `data` is the display registered below. Terminating it makes wl_display_run return, so run_sim
// goes on to its teardown.
int on_signal(int signal_number, void* data) noexcept {
  log_sim.info("stopping", ovrin::log::kv("signal", signal_number));
  wl_display_terminate(static_cast<wl_display*>(data));
  return 0;
}

}  // namespace

int run_sim(SimOptions options) {
  // Signals arrive through the event loop (signalfd), so they must not be delivered the
  // ordinary way. Clients hanging up mid-reply must not kill us either.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Sim sim;
  sim.options = std::move(options);
  // The record file is optional. If it is given but cannot be opened, the process exits before any
  // socket exists.
  if (sim.options.record_file) {
    auto recorder = Recorder::open(*sim.options.record_file);
    if (!recorder) {
      log_sim.error("cannot open the record file", ovrin::log::kv("path", sim.options.record_file->string()));
      return 1;
    }
    sim.recorder = std::move(*recorder);
  }
  // The keymap is loaded before the display exists, so every keyboard bound later finds
  // keymap_text filled.
  auto keymap = load_keymap(sim.options);
  if (!keymap) {
    log_sim.error("cannot load the keymap", ovrin::log::kv("error", keymap.error()));
    return 1;
  }
  sim.keymap_text = std::move(*keymap);

  // A runtime directory that does not exist yet is made private to this user, as a
  // session's would be.
  std::error_code ec;
  // An existing directory keeps its permissions. If creation failed, permissions fails as well, so
  // the single check of ec still catches it.
  if (!fs::exists(sim.options.runtime_dir, ec)) {
    fs::create_directories(sim.options.runtime_dir, ec);
    fs::permissions(sim.options.runtime_dir, fs::perms::owner_all, ec);
    if (ec) {
      log_sim.error("cannot create the runtime directory", ovrin::log::kv("path", sim.options.runtime_dir.string()),
                    ovrin::log::kv("error", ec.message()));
      return 1;
    }
  }
  // libwayland puts its socket into XDG_RUNTIME_DIR.
  setenv("XDG_RUNTIME_DIR", sim.options.runtime_dir.c_str(), 1);
  // This must come after setenv, or libwayland would place the socket elsewhere.
  sim.display.reset(wl_display_create());
  if (!sim.display) {
    log_sim.error("cannot create the Wayland display");
    return 1;
  }
  // Controls are registered before the globals because add_globals can add more, such as
  // output-mode when wl_output is offered.
  install_request_recorder(sim);
  add_base_controls(sim);
  add_capture_controls(sim);
  if (!add_globals(sim)) return 1;

  // An empty name lets libwayland pick a free one. The chosen name is what the lock file and the
  // ready line report.
  if (sim.options.socket_name.empty()) {
    const char* name = wl_display_add_socket_auto(sim.display.get());
    if (name == nullptr) {
      log_sim.error("cannot create a Wayland socket", ovrin::log::kv("dir", sim.options.runtime_dir.string()));
      return 1;
    }
    sim.socket_name = name;
  } else {
    if (wl_display_add_socket(sim.display.get(), sim.options.socket_name.c_str()) != 0) {
      log_sim.error("cannot create the Wayland socket", ovrin::log::kv("name", sim.options.socket_name));
      return 1;
    }
    sim.socket_name = sim.options.socket_name;
  }

  // For example, a runtime directory of /run/user/1000 and signature abc give
  // /run/user/1000/hypr/abc.
  const auto instance_path = sim.options.runtime_dir / "hypr" / sim.options.signature;
  auto instance = InstanceDir::create(instance_path, sim.socket_name);
  if (!instance) {
    log_sim.error("cannot create the instance directory", ovrin::log::kv("error", instance.error()));
    return 1;
  }
  auto ipc = start_ipc(sim, instance_path / ".socket.sock");
  if (!ipc) {
    log_sim.error("cannot serve the command socket", ovrin::log::kv("error", ipc.error()));
    return 1;
  }
  // The control socket lives in the instance directory unless an explicit path was given.
  if (!start_control_socket(sim, sim.options.control_socket.value_or(instance_path / kControlSocketName))) return 1;

  wl_event_source* term = wl_event_loop_add_signal(sim.loop(), SIGTERM, &on_signal, sim.display.get());
  wl_event_source* intr = wl_event_loop_add_signal(sim.loop(), SIGINT, &on_signal, sim.display.get());

  log_sim.info("listening", ovrin::log::kv("display", sim.socket_name),
               ovrin::log::kv("instance", instance_path.string()));
  // The ready line is written only after every socket exists. It is flushed because stdout is
  // fully buffered when it is a pipe, and a waiting parent would otherwise not see it.
  std::fputs(fmt::format("hypr-sim ready display={} signature={} runtime_dir={}\n", sim.socket_name,
                         sim.options.signature, sim.options.runtime_dir.string())
                 .c_str(),
             stdout);
  std::fflush(stdout);

  // Blocks until on_signal terminates the display.
  wl_display_run(sim.display.get());

  if (term != nullptr) wl_event_source_remove(term);
  if (intr != nullptr) wl_event_source_remove(intr);
  // The IPC and control-socket event sources belong to the display's loop, so they go first.
  // Clients are destroyed next, while the per-protocol state and the request logger still exist
  // for their destroy handlers.
  ipc->reset();
  sim.control_socket.reset();
  wl_display_destroy_clients(sim.display.get());
  sim.request_logger.reset();
  sim.display.reset();
  return 0;
}

}  // namespace hypr::sim
