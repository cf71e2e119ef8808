#pragma once
// The window's records: `App` (the one window) and `Tab` (one open machine). Both live on
// the GTK main thread only and are shared by reference counting among its handlers and
// timers; network threads reach them only through a tab's channels.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <ovrin-net/network_thread.hpp>

#include "ovrin-ui/cli.hpp"
#include "ovrin-ui/poll_group.hpp"
#include "ovrin-ui/recent.hpp"
#include "ovrin-ui/release_hotkey.hpp"

// The paintable that shows the active tab's picture (frame_paintable.hpp).
using OvrinFramePaintable = struct _OvrinFramePaintable;

namespace ovrin::ui {

// Holds one reference to a GObject.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  explicit GRef(T* owned) : ptr_(owned) {}
  GRef(const GRef& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) g_object_ref(ptr_);
  }
  GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GRef() {
    if (ptr_ != nullptr) g_object_unref(ptr_);
  }
  [[nodiscard]] T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

// The command-line options the window keeps.
struct WindowOptions {
  std::vector<std::string> connect;
  std::string server_bin;
  std::string release_hotkey;
  std::optional<std::string> host;
  std::optional<std::string> output;
  std::optional<std::string> video;
  bool no_clipboard = false;
  bool headless = false;
  bool show_local_pointer = false;
};

struct TransfersPanel;
struct ClipboardWatcher;

struct Tab {
  Tab(std::string tab_name, net::ConnectTarget tab_target)
      : name(std::move(tab_name)), target(std::move(tab_target)) {}

  [[nodiscard]] bool is_ssh() const { return std::holds_alternative<transport::SshTarget>(target); }

  std::string name;
  net::ConnectTarget target;
  // The current attempt's command sender and cancel handle; none between attempts.
  std::optional<net::CommandSender> commands;
  std::optional<net::AttemptCancel> cancel;
  std::uint64_t generation = 0;
  std::uint64_t transfer_tab_id = 0;
  std::optional<std::string> last_error;
  std::uint32_t stream_width = 0, stream_height = 0;
  std::uint32_t view_width = 0, view_height = 0;
  std::uint32_t connected_view_width = 0, connected_view_height = 0;
  std::uint32_t resize_width = 0, resize_height = 0;
  double resize_scale = 0.0;
  GRef<GdkTexture> texture;
  std::uint32_t texture_width = 0, texture_height = 0;
  GRef<GdkCursor> cursor;
  std::string status;
  std::string stats;
  std::uint32_t reconnect_attempt = 0;
  std::uint32_t fps_cap = 0;
  float remote_scale = 1.0F;
  std::uint32_t output_zoom = 1;
  bool stopped = false;
  bool remembered = false;
  bool connected = false;
  bool headless = false;
};

using TabPtr = std::shared_ptr<Tab>;

struct App : std::enable_shared_from_this<App> {
  explicit App(std::filesystem::path config_path) : config(std::move(config_path)) {}

  ConfigFile config;
  WindowOptions options;
  std::optional<std::string> capture_hint;

  GtkWidget* window = nullptr;
  GtkWidget* header_bar = nullptr;
  GtkWidget* content = nullptr;
  GtkWidget* header_revealer = nullptr;
  GtkWidget* fullscreen_toggle = nullptr;
  GtkWidget* picture = nullptr;
  GtkWidget* stats_label = nullptr;
  GtkWidget* status_label = nullptr;
  GtkWidget* hint_label = nullptr;
  GtkWidget* tab_box = nullptr;
  GtkWidget* tab_scroller = nullptr;
  GtkWidget* add_button = nullptr;
  GtkWidget* address_revealer = nullptr;
  GtkWidget* address_entry = nullptr;
  // The rows of running pastes, over the picture.
  std::shared_ptr<TransfersPanel> transfers;
  // The display clipboard's watch; none without a display.
  std::shared_ptr<ClipboardWatcher> clipboard_watch;
  GRef<OvrinFramePaintable> paintable;

  ReleaseHotkey release_hotkey;
  TapState tap;
  // The local keymap follower's watch; every attempt gets a receiver of its own.
  std::optional<net::KeymapReceiver> keymap;

  // The tabs' 8 ms frame polls and 100 ms event polls.
  PollGroup frame_polls{8};
  PollGroup event_polls{100};

  std::uint64_t hint_generation = 0;
  std::uint64_t next_transfer_tab_id = 0;
  std::vector<TabPtr> tabs;
  TabPtr active_tab;
  std::uint32_t picture_width_px = 0, picture_height_px = 0;
  double device_scale = 1.0;
  std::set<std::uint32_t> pressed_keys;
  bool capture_hint_shown = false;
  bool video_focused = false;
  bool shortcuts_inhibited = false;
  bool shortcuts_released = false;
};

using AppPtr = std::shared_ptr<App>;

[[nodiscard]] TabPtr find_tab(const App& app, std::string_view name);

}  // namespace ovrin::ui
