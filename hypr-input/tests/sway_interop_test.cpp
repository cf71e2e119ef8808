// The input and clipboard threads against a compositor we did not write: sway, run
// headless as an unprivileged user, with a small window of ours focused in it that turns
// the keys it receives into text through the keymap it was sent.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hypr-input/clipboard.hpp"
#include "hypr-input/input_thread.hpp"
#include "hypr-sim/sim_process.hpp"
#include "sway-fixture/sway.hpp"

#include <fmt/format.h>
#include "xdg-shell-client-protocol.h"

extern char** environ;

namespace hypr::input {
namespace {

using ovrin::testing::Sway;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A window that fills the output and notes what reaches it.
class TestWindow {
 public:
  // Connects to the given socket and binds the needed globals in one roundtrip. It then creates an
  // xdg toplevel and commits it with no buffer. ok_ turns true only when the connection succeeded
  // and the compositor, shm, xdg_wm_base and seat globals were all found. A failure at any step
  // leaves the rest null, and the destructor skips null pointers.
  explicit TestWindow(const std::string& socket) {
    display_ = wl_display_connect(socket.c_str());
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The roundtrip makes on_global run for every advertised global before the four pointers are
    // checked below.
    wl_display_roundtrip(display_);
    if (compositor_ == nullptr || shm_ == nullptr || wm_base_ == nullptr || seat_ == nullptr) return;
    surface_ = wl_compositor_create_surface(compositor_);
    xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_base_, surface_);
    xdg_surface_add_listener(xdg_surface_, &kXdgSurfaceListener, this);
    toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    xdg_toplevel_add_listener(toplevel_, &kToplevelListener, this);
    xdg_toplevel_set_title(toplevel_, "ovrin input test");
    // The first commit carries no buffer, so the compositor answers with a configure. on_configure
    // attaches the content that maps the window.
    wl_surface_commit(surface_);
    ok_ = true;
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  // Releases objects roughly in reverse order of creation, each only if it was created. A window
  // whose constructor stopped early is torn down the same way.
  ~TestWindow() {
    if (keyboard_ != nullptr) wl_keyboard_release(keyboard_);
    if (pointer_ != nullptr) wl_pointer_release(pointer_);
    if (buffer_ != nullptr) wl_buffer_destroy(buffer_);
    if (toplevel_ != nullptr) xdg_toplevel_destroy(toplevel_);
    if (xdg_surface_ != nullptr) xdg_surface_destroy(xdg_surface_);
    if (surface_ != nullptr) wl_surface_destroy(surface_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (wm_base_ != nullptr) xdg_wm_base_destroy(wm_base_);
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (state_ != nullptr) xkb_state_unref(state_);
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    if (xkb_ != nullptr) xkb_context_unref(xkb_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }

  [[nodiscard]] bool ok() const { return ok_; }

  // Dispatches events until `done` holds, at most `timeout`.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // prepare_read fails while events are already queued. These are dispatched first, otherwise
      // reading would block with work pending.
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
      }
      // Requests made by handlers (acks, pongs, commits) go out before the thread waits for the
      // compositor's answer.
      wl_display_flush(display_);
      pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
        if (wl_display_read_events(display_) < 0) return false;
      } else {
        // A prepared read that is not performed must be cancelled, or libwayland would keep the
        // read intention open.
        wl_display_cancel_read(display_);
      }
      if (wl_display_dispatch_pending(display_) < 0) return false;
    }
    return true;
  }

  // Set and cleared by the keyboard enter and leave events; the test waits on it before sending
  // keys.
  bool keyboard_focus = false;
  bool pointer_focus = false;
  std::vector<std::string> typed;            // text of each key press
  std::vector<std::int32_t> discrete_steps;  // axis_discrete events, vertical
  // Counts wl_pointer.frame events. The test compares it before and after a scroll to know the
  // event group ended.
  int pointer_frames = 0;

 private:
  // Binds wl_compositor at version 4, wl_shm and xdg_wm_base at 1, and only the first seat
  // advertised. The seat is capped at version 7 because from version 8 on the compositor no longer
  // sends axis_discrete, which the scroll check reads.
  void on_global(wl_registry* registry, std::uint32_t name, std::string_view interface, std::uint32_t version) {
    if (interface == "wl_compositor") {
      compositor_ = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (interface == "wl_shm") {
      shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (interface == "xdg_wm_base") {
      wm_base_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      // Answering pings keeps the compositor from treating the window as unresponsive.
      xdg_wm_base_add_listener(wm_base_, &kWmBaseListener, this);
    } else if (interface == "wl_seat" && seat_ == nullptr) {
      seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 7u)));
      wl_seat_add_listener(seat_, &kSeatListener, this);
    }
  }

  // Acks every configure and commits after each. The first one also creates and attaches a 64x64
  // XRGB8888 shm buffer of 64*64*4 = 16384 bytes. If memfd_create or ftruncate fails, it returns
  // before committing, and buffer_ stays null, so the next configure tries again.
  void on_configure(std::uint32_t serial) {
    xdg_surface_ack_configure(xdg_surface_, serial);
    if (buffer_ == nullptr) {
      // Any content maps the window; the compositor scales the tile.
      constexpr int kSide = 64;
      const int fd = memfd_create("sway-test-buffer", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, kSide * kSide * 4) != 0) return;
      wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, kSide * kSide * 4);
      buffer_ = wl_shm_pool_create_buffer(pool, 0, kSide, kSide, kSide * 4, WL_SHM_FORMAT_XRGB8888);
      // The pool and fd can go right away: the buffer keeps the shared memory alive until it is
      // destroyed itself.
      wl_shm_pool_destroy(pool);
      close(fd);
      wl_surface_attach(surface_, buffer_, 0, 0);
    }
    wl_surface_commit(surface_);
  }

  // Asks for each device once, the first time its capability appears. A capability that disappears
  // later is not acted on.
  void on_capabilities(std::uint32_t caps) {
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && keyboard_ == nullptr) {
      keyboard_ = wl_seat_get_keyboard(seat_);
      wl_keyboard_add_listener(keyboard_, &kKeyboardListener, this);
    }
    if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && pointer_ == nullptr) {
      pointer_ = wl_seat_get_pointer(seat_);
      wl_pointer_add_listener(pointer_, &kPointerListener, this);
    }
  }

  // Compiles the keymap text from the mapped fd. The previous keymap and state are replaced only
  // when compilation succeeds. The xkb context is made on the first keymap, and the fd is closed
  // on every path, including unknown formats.
  void on_keymap(std::uint32_t format, int fd, std::uint32_t size) {
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        if (xkb_ == nullptr) xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_keymap* keymap =
            xkb_keymap_new_from_string(xkb_, static_cast<const char*>(map), XKB_KEYMAP_FORMAT_TEXT_V1,
                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
        munmap(map, size);
        if (keymap != nullptr) {
          if (state_ != nullptr) xkb_state_unref(state_);
          if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
          keymap_ = keymap;
          state_ = xkb_state_new(keymap_);
        }
      }
    }
    close(fd);
  }

  // Records only presses, and only once a keymap exists. Evdev codes are offset by 8 to xkb
  // keycodes, so key 30 becomes keycode 38. A key with no text still adds an empty string, and xkb
  // truncates longer text to fit the 16-byte buffer.
  void on_key(std::uint32_t key, std::uint32_t state) {
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED || state_ == nullptr) return;
    char text[16] = {};
    xkb_state_key_get_utf8(state_, key + 8, text, sizeof text);
    typed.emplace_back(text);
  }

  void on_modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked, std::uint32_t group);

  // Captureless lambdas convert to the plain function pointers libwayland expects. `data` is the
  // TestWindow passed when each listener is added.
  static constexpr wl_registry_listener kRegistryListener{
      .global = [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                   std::uint32_t version) noexcept {
        static_cast<TestWindow*>(data)->on_global(registry, name, interface, version);
      },
      .global_remove = [](void*, wl_registry*, std::uint32_t) noexcept {},
  };
  static constexpr xdg_wm_base_listener kWmBaseListener{
      .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) noexcept { xdg_wm_base_pong(base, serial); },
  };
  static constexpr xdg_surface_listener kXdgSurfaceListener{
      .configure = [](void* data, xdg_surface*, std::uint32_t serial) noexcept {
        static_cast<TestWindow*>(data)->on_configure(serial);
      },
  };
  // Every event of a listener needs an entry, so the ignored toplevel events get empty handlers.
  static constexpr xdg_toplevel_listener kToplevelListener{
      .configure = [](void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) noexcept {},
      .close = [](void*, xdg_toplevel*) noexcept {},
      .configure_bounds = [](void*, xdg_toplevel*, std::int32_t, std::int32_t) noexcept {},
      .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) noexcept {},
  };
  static constexpr wl_seat_listener kSeatListener{
      .capabilities = [](void* data, wl_seat*, std::uint32_t caps) noexcept {
        static_cast<TestWindow*>(data)->on_capabilities(caps);
      },
      .name = [](void*, wl_seat*, const char*) noexcept {},
  };
  static constexpr wl_keyboard_listener kKeyboardListener{
      .keymap = [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) noexcept {
        static_cast<TestWindow*>(data)->on_keymap(format, fd, size);
      },
      .enter = [](void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) noexcept {
        static_cast<TestWindow*>(data)->keyboard_focus = true;
      },
      .leave = [](void* data, wl_keyboard*, std::uint32_t, wl_surface*) noexcept {
        static_cast<TestWindow*>(data)->keyboard_focus = false;
      },
      .key = [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                std::uint32_t state) noexcept { static_cast<TestWindow*>(data)->on_key(key, state); },
      .modifiers = [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
                      std::uint32_t locked, std::uint32_t group) noexcept {
        static_cast<TestWindow*>(data)->on_modifiers(depressed, latched, locked, group);
      },
      .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) noexcept {},
  };
  static constexpr wl_pointer_listener kPointerListener{
      .enter = [](void* data, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) noexcept {
        static_cast<TestWindow*>(data)->pointer_focus = true;
      },
      .leave = [](void* data, wl_pointer*, std::uint32_t, wl_surface*) noexcept {
        static_cast<TestWindow*>(data)->pointer_focus = false;
      },
      .motion = [](void*, wl_pointer*, std::uint32_t, wl_fixed_t, wl_fixed_t) noexcept {},
      .button = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) noexcept {},
      .axis = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) noexcept {},
      .frame = [](void* data, wl_pointer*) noexcept { ++static_cast<TestWindow*>(data)->pointer_frames; },
      .axis_source = [](void*, wl_pointer*, std::uint32_t) noexcept {},
      .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) noexcept {},
      .axis_discrete = [](void* data, wl_pointer*, std::uint32_t axis, std::int32_t discrete) noexcept {
        // Only the vertical axis is recorded; horizontal steps are dropped.
        if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) static_cast<TestWindow*>(data)->discrete_steps.push_back(discrete);
      },
      .axis_value120 = [](void*, wl_pointer*, std::uint32_t, std::int32_t) noexcept {},
  };

  bool ok_ = false;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_base_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdg_surface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
};

// Feeds the compositor's modifier and lock masks into the xkb state. This is why the press after
// the lock change is read as "A". The group goes in as the locked layout, with the depressed and
// latched layouts set to 0.
void TestWindow::on_modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                              std::uint32_t group) {
  if (state_ != nullptr) xkb_state_update_mask(state_, depressed, latched, locked, 0, 0, group);
}

// Runs the whole sequence against one sway instance: typing, a lock change, pointer entry and one
// wheel step, with no status reported meanwhile. It ends with the clipboard thread, which must
// refuse to start because sway lacks the data-control global. When sway cannot start at all, the
// test is skipped rather than failed.
TEST(SwayInterop, KeysLocksWheelAndTheMissingClipboard) {
  std::string why;
  auto sway = Sway::start(why);
  if (!sway) GTEST_SKIP() << "sway cannot start here, so the interop test does not run: " << why;

  TestWindow window(sway->socket());
  ASSERT_TRUE(window.ok()) << "the test window could not be created in sway";
  const hypr::wl::WlTarget target{sway->socket(), std::nullopt};

  std::mutex mutex;
  std::vector<std::string> statuses;
  // The status callback and the check further down touch `statuses` only under `mutex`.
  auto input = spawn_input({"HEADLESS-1", target, std::nullopt}, [&](std::optional<std::string> status) {
    std::lock_guard lock(mutex);
    if (status) statuses.push_back(*status);
  });
  ASSERT_TRUE(input) << input.error().text();
  // The virtual devices give the seat a keyboard; sway focuses our new window.
  ASSERT_TRUE(window.pump([&] { return window.keyboard_focus; })) << "the window never got keyboard focus";

  // Evdev codes 30 and 48 (A and B), each pressed and released, must arrive as "a" then "b".
  for (const std::uint32_t key : {30u, 48u}) {
    ASSERT_TRUE(input->send_key(key, true));
    ASSERT_TRUE(input->send_key(key, false));
  }
  ASSERT_TRUE(window.pump([&] { return window.typed.size() >= 2; }));
  // The third entry must be "A", so the modifiers event from this lock change has to reach the
  // window before key 30's press.
  ASSERT_TRUE(input->send_input(cmd::Locks{true, false}));
  ASSERT_TRUE(input->send_key(30, true));
  ASSERT_TRUE(input->send_key(30, false));
  ASSERT_TRUE(input->send_input(cmd::Locks{false, false}));
  ASSERT_TRUE(window.pump([&] { return window.typed.size() >= 3; }));
  EXPECT_EQ(window.typed, (std::vector<std::string>{"a", "b", "A"}));

  // Moves the pointer into the window; axis events go only to the surface holding pointer focus.
  ASSERT_TRUE(input->send_motion(640, 360));
  ASSERT_TRUE(window.pump([&] { return window.pointer_focus; })) << "the pointer never entered the window";
  const int frames_before = window.pointer_frames;
  ASSERT_TRUE(input->send_input(cmd::Axis{0, 15.0, 1, false}));
  // Waiting for a frame after frames_before makes sure the whole scroll group has been dispatched
  // before discrete_steps is compared.
  ASSERT_TRUE(window.pump([&] { return !window.discrete_steps.empty() && window.pointer_frames > frames_before; }));
  EXPECT_EQ(window.discrete_steps, (std::vector<std::int32_t>{1}));
  {
    std::lock_guard lock(mutex);
    // gtest evaluates the streamed message only on failure, so front() is reached only when
    // statuses is non-empty.
    EXPECT_TRUE(statuses.empty()) << statuses.front();
  }

  // The clipboard thread must fail, and its error text names the missing global.
  auto clipboard = spawn_clipboard(target, [](ClipboardEvent) {});
  ASSERT_FALSE(clipboard);
  EXPECT_EQ(clipboard.error().text(), "input: compositor does not offer ext_data_control_manager_v1");
}

}  // namespace
}  // namespace hypr::input
