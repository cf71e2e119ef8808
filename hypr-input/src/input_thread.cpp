#include "hypr-input/input_thread.hpp"

#include <sys/mman.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wayland-client-protocol.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "ovrin-fd/unique_fd.hpp"
#include "hypr-input/keymap.hpp"
#include "hypr-wl/wl.hpp"
#include "log_targets.hpp"
#include "thread_support.hpp"

namespace hypr::input {
namespace {

using Clock = std::chrono::steady_clock;

struct KeyboardManagerDeleter {
  // The manager has no destroy request.
  void operator()(zwp_virtual_keyboard_manager_v1* m) const noexcept { zwp_virtual_keyboard_manager_v1_destroy(m); }
};
struct PointerManagerDeleter {
  void operator()(zwlr_virtual_pointer_manager_v1* m) const noexcept { zwlr_virtual_pointer_manager_v1_destroy(m); }
};
struct KeyboardDeleter {
  void operator()(zwp_virtual_keyboard_v1* k) const noexcept { zwp_virtual_keyboard_v1_destroy(k); }
};
struct PointerDeleter {
  void operator()(zwlr_virtual_pointer_v1* p) const noexcept { zwlr_virtual_pointer_v1_destroy(p); }
};
using KeyboardPtr = std::unique_ptr<zwp_virtual_keyboard_v1, KeyboardDeleter>;
using PointerPtr = std::unique_ptr<zwlr_virtual_pointer_v1, PointerDeleter>;

// width, height, scale, transform of the bound output when the pointer was last bound.
using Mode = std::array<std::int64_t, 4>;

struct State {
  explicit State(hypr::wl::WlConnection c) : connection(std::move(c)) {}

  // Declared first so that every object below is gone before the connection closes.
  hypr::wl::WlConnection connection;
  std::unique_ptr<zwp_virtual_keyboard_manager_v1, KeyboardManagerDeleter> keyboard_manager;
  std::unique_ptr<zwlr_virtual_pointer_manager_v1, PointerManagerDeleter> pointer_manager;
  hypr::wl::OutputList outputs;
  hypr::wl::BoundSeat seat;
  wl_seat* seat_object = nullptr;

  KeyboardPtr keyboard;
  std::deque<std::pair<Clock::time_point, KeyboardPtr>> retired_keyboards;
  CompiledKeymap keymap;
  PointerPtr pointer;
  std::shared_ptr<wl_output> bound_output;
  Mode bound_mode{1, 1, 1, 0};
  std::uint32_t extent_w = 1;
  std::uint32_t extent_h = 1;
  std::set<std::uint32_t> held_keys;
  std::set<std::uint32_t> held_buttons;

  InputStatus status;
  bool exit = false;
};

Error input_error(std::string text) { return {ErrorKind::Input, std::move(text)}; }

std::string pair_text(std::int64_t a, std::int64_t b) { return fmt::format("({}, {})", a, b); }

// A failure is left for the event loop to find.
void flush(State& s) { (void)detail::flush_fully(s.connection.display(), 5000); }

// The text and a NUL in an anonymous memory file, handed to the keyboard.
Result<void> upload_keymap(zwp_virtual_keyboard_v1* keyboard, const std::string& text) {
  ovrin::fd::UniqueFd fd(memfd_create("ovrin-keymap", MFD_CLOEXEC));
  if (!fd) return tl::unexpected(input_error(fmt::format("memfd: {}", std::strerror(errno))));
  const std::size_t size = text.size() + 1;
  if (size > UINT32_MAX) return tl::unexpected(input_error("keymap text is too large"));
  const char* data = text.c_str();  // with its NUL
  std::size_t written = 0;
  while (written < size) {
    const auto n = write(fd.get(), data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(Error{ErrorKind::Io, std::strerror(n < 0 ? errno : EIO)});
    written += static_cast<std::size_t>(n);
  }
  // The request carries its own duplicate of the descriptor.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                 static_cast<std::uint32_t>(size));
  return {};
}

void send_modifiers(zwp_virtual_keyboard_v1* keyboard, const ModifierState& m) {
  zwp_virtual_keyboard_v1_modifiers(keyboard, m.depressed, m.latched, m.locked, m.group);
}

void release_everything(State& s) {
  const auto t = hypr::wl::input_timestamp_ms();
  for (const auto key : s.held_keys) {
    zwp_virtual_keyboard_v1_key(s.keyboard.get(), t, key, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  s.held_keys.clear();
  reset_keymap_state(s.keymap);
  send_modifiers(s.keyboard.get(), {});
  for (const auto button : s.held_buttons) {
    zwlr_virtual_pointer_v1_button(s.pointer.get(), t, button, WL_POINTER_BUTTON_STATE_RELEASED);
  }
  s.held_buttons.clear();
  zwlr_virtual_pointer_v1_frame(s.pointer.get());
}

// Clamped into [0, extent - 1], rounded half away from zero; NaN gives 0.
std::uint32_t motion_coordinate(double value, std::uint32_t extent) {
  const double clamped = std::clamp(value, 0.0, static_cast<double>(extent) - 1.0);
  if (std::isnan(clamped)) return 0;
  return static_cast<std::uint32_t>(std::clamp(std::round(clamped), 0.0, 4294967295.0));
}

// The largest distance the protocol's fixed-point number holds; beyond it the value would
// wrap around.
constexpr double kMaxFixed = 8388607.0;

void send_axis(State& s, const cmd::Axis& c, std::uint32_t t) {
  if (c.stop) {
    zwlr_virtual_pointer_v1_axis_stop(s.pointer.get(), t, c.axis);
  } else if (!std::isfinite(c.value)) {
    log_thread.debug("scroll dropped: its distance is not a finite number", ovrin::log::kv("value", c.value));
    return;
  } else {
    const wl_fixed_t value = wl_fixed_from_double(std::clamp(c.value, -kMaxFixed, kMaxFixed));
    if (c.discrete) {
      zwlr_virtual_pointer_v1_axis_discrete(s.pointer.get(), t, c.axis, value, *c.discrete);
    } else {
      zwlr_virtual_pointer_v1_axis(s.pointer.get(), t, c.axis, value);
    }
  }
  zwlr_virtual_pointer_v1_axis_source(s.pointer.get(), c.discrete ? WL_POINTER_AXIS_SOURCE_WHEEL
                                                                  : WL_POINTER_AXIS_SOURCE_FINGER);
  zwlr_virtual_pointer_v1_frame(s.pointer.get());
}

void switch_keymap(State& s, const std::string& text, std::uint32_t t) {
  if (text == s.keymap.text) return;
  auto next = compile_keymap_text(text);
  if (!next) {
    s.status(next.error().text());
    return;
  }
  const auto carried = carry_keymap_state(*next, s.keymap, s.held_keys);
  KeyboardPtr keyboard(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.keyboard_manager.get(),
                                                                                s.seat_object));
  if (auto uploaded = upload_keymap(keyboard.get(), text); !uploaded) {
    s.status(uploaded.error().text());
    return;  // the new keyboard is destroyed here
  }
  for (const auto key : s.held_keys) {
    zwp_virtual_keyboard_v1_key(s.keyboard.get(), t, key, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  send_modifiers(s.keyboard.get(), {});
  s.retired_keyboards.emplace_back(Clock::now(), std::exchange(s.keyboard, std::move(keyboard)));
  s.keymap = std::move(*next);
  for (const auto key : s.held_keys) {
    zwp_virtual_keyboard_v1_key(s.keyboard.get(), t, key, WL_KEYBOARD_KEY_STATE_PRESSED);
  }
  send_modifiers(s.keyboard.get(), carried);
}

void handle_command(State& s, InputCmd command) {
  const auto now = Clock::now();
  while (!s.retired_keyboards.empty() && now - s.retired_keyboards.front().first >= std::chrono::seconds(1)) {
    s.retired_keyboards.pop_front();
  }
  const auto t = hypr::wl::input_timestamp_ms();
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Key>) {
          if (c.pressed) {
            s.held_keys.insert(c.keycode);
          } else {
            s.held_keys.erase(c.keycode);
          }
          zwp_virtual_keyboard_v1_key(s.keyboard.get(), t, c.keycode,
                                      c.pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
          if (auto changed = update_key_state(s.keymap, c.keycode, c.pressed)) send_modifiers(s.keyboard.get(), *changed);
        } else if constexpr (std::is_same_v<C, cmd::Motion>) {
          zwlr_virtual_pointer_v1_motion_absolute(s.pointer.get(), t, motion_coordinate(c.x, s.extent_w),
                                                  motion_coordinate(c.y, s.extent_h), s.extent_w, s.extent_h);
          zwlr_virtual_pointer_v1_frame(s.pointer.get());
        } else if constexpr (std::is_same_v<C, cmd::Button>) {
          if (c.pressed) {
            s.held_buttons.insert(c.button);
          } else {
            s.held_buttons.erase(c.button);
          }
          zwlr_virtual_pointer_v1_button(s.pointer.get(), t, c.button,
                                         c.pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
          zwlr_virtual_pointer_v1_frame(s.pointer.get());
        } else if constexpr (std::is_same_v<C, cmd::Axis>) {
          send_axis(s, c, t);
        } else if constexpr (std::is_same_v<C, cmd::Keymap>) {
          switch_keymap(s, c.text, t);
        } else if constexpr (std::is_same_v<C, cmd::Locks>) {
          send_modifiers(s.keyboard.get(), apply_lock_state(s.keymap, c.caps, c.num));
        } else if constexpr (std::is_same_v<C, cmd::Extent>) {
          s.extent_w = std::max<std::uint32_t>(c.width, 1);
          s.extent_h = std::max<std::uint32_t>(c.height, 1);
        } else if constexpr (std::is_same_v<C, cmd::ReleaseAll>) {
          release_everything(s);
        } else {
          s.exit = true;
        }
      },
      command);
  flush(s);
}

Mode mode_of(const hypr::wl::WlOutputInfo& info) { return {info.width, info.height, info.scale, info.transform}; }

PointerPtr pointer_for(State& s, wl_output* output) {
  return PointerPtr(zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(s.pointer_manager.get(),
                                                                                      s.seat_object, output));
}

// A finished mode change of the bound output: a new pointer mapped to the new mode, with the
// held buttons pressed again on it.
void on_output_done(State& s, std::size_t index) {
  const auto& entry = s.outputs.entries.at(index);
  if (!s.bound_output || entry.output != s.bound_output) return;
  const auto mode = mode_of(entry.info);
  if (mode == s.bound_mode) return;
  s.bound_mode = mode;
  s.pointer = pointer_for(s, s.bound_output.get());
  const auto t = hypr::wl::input_timestamp_ms();
  for (const auto button : s.held_buttons) {
    zwlr_virtual_pointer_v1_button(s.pointer.get(), t, button, WL_POINTER_BUTTON_STATE_PRESSED);
  }
  zwlr_virtual_pointer_v1_frame(s.pointer.get());
  flush(s);
  log_thread.info("bound output mode changed; virtual pointer re-bound",
                  ovrin::log::kv("mode", fmt::format("({}, {}, {}, {})", mode[0], mode[1], mode[2], mode[3])),
                  ovrin::log::kv("extent", pair_text(s.extent_w, s.extent_h)));
}

Result<std::unique_ptr<State>> set_up(const InputOptions& options, InputStatus status) {
  auto connection = hypr::wl::connect_with_globals(options.target);
  if (!connection) return tl::unexpected(detail::wayland_error(connection.error()));
  auto s = std::make_unique<State>(std::move(*connection));
  s->status = status ? std::move(status) : [](std::optional<std::string>) {};

  auto keyboard_manager = s->connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1, 1);
  if (!keyboard_manager) {
    return tl::unexpected(detail::wayland_error(hypr::wl::Error::missing_global("zwp_virtual_keyboard_manager_v1")));
  }
  s->keyboard_manager.reset(static_cast<zwp_virtual_keyboard_manager_v1*>(*keyboard_manager));
  auto pointer_manager = s->connection.bind(&zwlr_virtual_pointer_manager_v1_interface, 2, 2);
  if (!pointer_manager) {
    return tl::unexpected(
        detail::wayland_error(hypr::wl::Error::missing_global("zwlr_virtual_pointer_manager_v1 v2")));
  }
  s->pointer_manager.reset(static_cast<zwlr_virtual_pointer_manager_v1*>(*pointer_manager));

  hypr::wl::bind_outputs(s->connection, s->outputs);
  if (auto seat = hypr::wl::bind_seat(s->connection, s->seat, 1, 7); !seat) {
    return tl::unexpected(detail::wayland_error(seat.error()));
  }
  auto keymap = options.keymap ? compile_keymap_text(*options.keymap) : default_keymap();
  if (!keymap) return tl::unexpected(keymap.error());
  s->keymap = std::move(*keymap);
  auto seat = hypr::wl::require_seat(s->seat);
  if (!seat) return tl::unexpected(detail::wayland_error(seat.error()));
  s->seat_object = *seat;

  s->keyboard.reset(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s->keyboard_manager.get(), *seat));
  s->pointer.reset(zwlr_virtual_pointer_manager_v1_create_virtual_pointer(s->pointer_manager.get(), *seat));
  return s;
}

Result<void> start(State& s, const InputOptions& options, detail::SetupReport& setup,
                   hypr::wl::Receiver<InputCmd>& commands) {
  for (int i = 0; i < 2; ++i) {
    if (wl_display_roundtrip(s.connection.display()) < 0) {
      return tl::unexpected(detail::wayland_error(hypr::wl::convert_wayland_error(s.connection.display())));
    }
  }
  auto output = hypr::wl::find_output(s.outputs.entries, options.output);
  if (!output) return tl::unexpected(detail::wayland_error(output.error()));
  const auto [w, h] = output->info.logical_size();
  s.extent_w = static_cast<std::uint32_t>(std::max(w, 1));
  s.extent_h = static_cast<std::uint32_t>(std::max(h, 1));
  s.bound_mode = mode_of(output->info);
  s.pointer = pointer_for(s, output->output.get());
  s.bound_output = output->output;
  s.outputs.on_done = [&s](std::size_t index) { on_output_done(s, index); };

  if (auto uploaded = upload_keymap(s.keyboard.get(), s.keymap.text); !uploaded) {
    return tl::unexpected(uploaded.error());
  }
  log_thread.info("input ready", ovrin::log::kv("output", options.output),
                  ovrin::log::kv("extent", pair_text(s.extent_w, s.extent_h)));
  s.status(std::nullopt);
  setup.report({});

  auto looped = hypr::wl::run_event_loop(s.connection.display(), commands, s,
                                         [](State& state, InputCmd command) { handle_command(state, std::move(command)); });
  if (!looped) return tl::unexpected(detail::wayland_error(looped.error()));
  return {};
}

void teardown(State& s, const Result<void>& outcome) {
  if (!outcome) s.status(outcome.error().text());
  release_everything(s);
  s.outputs.on_done = nullptr;
  s.keyboard.reset();
  s.retired_keyboards.clear();
  s.pointer.reset();
  // The releases above must reach the compositor before the connection closes.
  if (outcome || outcome.error().kind != ErrorKind::Wayland) {
    detail::settle(s.connection.display(), 1000);
  } else {
    flush(s);
  }
}

void thread_main(InputOptions options, InputStatus status, hypr::wl::Receiver<InputCmd> commands,
                 detail::SetupReport setup) {
  detail::name_this_thread("hypr-input");
  auto state = set_up(options, std::move(status));
  if (!state) {
    setup.report(tl::unexpected(input_error(state.error().text())));
    return;
  }
  auto outcome = start(**state, options, setup, commands);
  teardown(**state, outcome);
  if (!outcome) setup.report(tl::unexpected(input_error(outcome.error().text())));
  // Commands still queued are dropped with the thread.
  (void)commands.drain();
}

// The owner's last words: nothing stays held in the compositor once the thread has gone.
void release_all_and_shut_down(const hypr::wl::Sender<InputCmd>& sender) {
  (void)sender.send(cmd::ReleaseAll{});
  (void)sender.send(cmd::Shutdown{});
}

}  // namespace

Result<InputHandle> spawn_input(InputOptions options, InputStatus status) {
  auto [sender, receiver] = hypr::wl::make_channel<InputCmd>();
  auto worker = detail::start_reported_thread(
      [&](detail::SetupReport setup) {
        return hypr::wl::WorkerHandle<InputCmd>(
            "hypr-input", std::move(sender), release_all_and_shut_down,
            [options = std::move(options), status = std::move(status), receiver = std::move(receiver),
             setup = std::move(setup)]() mutable {
              thread_main(std::move(options), std::move(status), std::move(receiver), std::move(setup));
            });
      },
      Error{ErrorKind::ThreadGone, {}});
  if (!worker) return tl::unexpected(worker.error());
  return InputHandle(std::move(*worker));
}

bool InputHandle::stop_by(hypr::wl::Deadline deadline) noexcept { return worker_.stop_by(deadline); }

Result<void> InputHandle::send_input(InputCmd command) const {
  if (!worker_.send(std::move(command))) return tl::unexpected(Error{ErrorKind::ThreadGone, {}});
  return {};
}

Result<void> InputHandle::send_key(std::uint32_t keycode, bool pressed) const {
  return send_input(cmd::Key{keycode, pressed});
}

Result<void> InputHandle::send_motion(double x, double y) const { return send_input(cmd::Motion{x, y}); }

Result<void> InputHandle::send_button(std::uint32_t button, bool pressed) const {
  return send_input(cmd::Button{button, pressed});
}

Result<void> InputHandle::release_all_input() const { return send_input(cmd::ReleaseAll{}); }

}  // namespace hypr::input
