/*
 * Follows the compositor's keymap on its own thread: binds a wl_seat, takes a wl_keyboard whenever
 * the seat reports keyboard capability, reads each keymap sent through a file descriptor, checks
 * it is UTF-8 and hands text that differs from the previous one to the callback. Watch holds the
 * connection, seat, keyboard, callback and last text; listeners reach it through their user-data
 * pointer, so it lives on watch()'s stack while dispatching runs. Dispatching stops only on a
 * connection error, which the thread logs.
 */
#include "hypr-input/keymap_watch.hpp"

#include <wayland-client-protocol.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "ovrin-fd/unique_fd.hpp"
#include "hypr-wl/wl.hpp"
#include "log_targets.hpp"
#include "thread_support.hpp"

namespace hypr::input {
namespace {

// Seats new enough for release get that request so the compositor drops the object too; older ones
// are only destroyed locally.
struct SeatDeleter {
  void operator()(wl_seat* seat) const noexcept {
    if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION) {
      wl_seat_release(seat);
    } else {
      wl_seat_destroy(seat);
    }
  }
};

struct Watch {
  explicit Watch(hypr::wl::WlConnection c) : connection(std::move(c)) {}
  hypr::wl::WlConnection connection;  // first: closed last
  std::unique_ptr<wl_seat, SeatDeleter> seat;
  wl_keyboard* keyboard = nullptr;
  KeymapCallback callback;
  std::string last_keymap;

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // The destructor body runs before members are destroyed, so the keyboard goes before the seat
  // and the connection.
  ~Watch() { forget_keyboard(); }

  // Does nothing without a keyboard, and leaves it null so a later capabilities event can take a
  // new one.
  void forget_keyboard() {
    if (keyboard == nullptr) return;
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
    keyboard = nullptr;
  }
};

// Where the text stops being UTF-8, if it does.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  // Returns the offset of the first byte of the first bad sequence: a bad lead byte, a truncated
  // or broken continuation, an overlong form, a value above U+10FFFF or a surrogate. E.g. C0 80
  // encodes 0 in two bytes, below the 0x80 minimum, so it returns 0.
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      return i;
    }
    if (i + len > text.size()) return i;
    std::uint32_t cp = c & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

// Exactly `size` bytes from the start of the descriptor.
Result<std::string> read_keymap(int fd, std::uint32_t size) {
  // A size too large to allocate becomes an error instead of an exception; pread at explicit
  // offsets does not depend on the file position.
  std::string bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error{ErrorKind::Io, fmt::format("cannot hold a keymap of {} bytes", size)});
  }
  std::size_t got = 0;
  while (got < size) {
    const auto n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(Error{ErrorKind::Io, std::strerror(errno)});
    if (n == 0) {
      return tl::unexpected(Error{ErrorKind::Io, fmt::format("keymap ends after {} of {} bytes", got, size)});
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

void on_keymap(Watch& w, std::uint32_t format, int raw_fd, std::uint32_t size) {
  // Owned at once so the descriptor is closed on every return, including an unsupported format.
  ovrin::fd::UniqueFd fd(raw_fd);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return;
  auto bytes = read_keymap(fd.get(), size);
  fd.reset();
  if (!bytes) {
    log_keymap_watch.warn("cannot read the keymap", ovrin::log::kv("error", bytes.error().text()));
    return;
  }
  auto& text = *bytes;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (const auto bad = invalid_utf8_at(text)) {
    const Error error{ErrorKind::Xkb, fmt::format("keymap is not UTF-8: invalid byte sequence at offset {}", *bad)};
    log_keymap_watch.warn("cannot read the keymap", ovrin::log::kv("error", error.text()));
    return;
  }
  // A keymap equal to the last one delivered, e.g. resent after the keyboard is taken again, does
  // not reach the callback.
  if (text == w.last_keymap) return;
  w.last_keymap = text;
  w.callback(std::move(text));
}

// libwayland calls listener entries without checking for null, so every event gets a handler even
// when ignored.
constexpr wl_keyboard_listener kKeyboardListener{
    .keymap = [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) noexcept {
      on_keymap(*static_cast<Watch*>(data), format, fd, size);
    },
    .enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) noexcept {},
    .leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) noexcept {},
    .key = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) noexcept {},
    .modifiers = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) noexcept {},
    .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) noexcept {},
};

constexpr wl_seat_listener kSeatListener{
    .capabilities =
        [](void* data, wl_seat* seat, std::uint32_t capabilities) noexcept {
          auto& w = *static_cast<Watch*>(data);
          const bool has_keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
          if (has_keyboard && w.keyboard == nullptr) {
            w.keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(w.keyboard, &kKeyboardListener, &w);
          } else if (!has_keyboard) {
            w.forget_keyboard();
          }
        },
    .name = [](void*, wl_seat*, const char*) noexcept {},
};

// Has no success path: a failed connect or bind returns at once, otherwise dispatching runs until
// wl_display_dispatch fails. A null callback becomes a no-op so on_keymap can call it
// unconditionally.
Result<void> watch(const hypr::wl::WlTarget& target, KeymapCallback callback) {
  auto connection = hypr::wl::connect_with_globals(target);
  if (!connection) return tl::unexpected(detail::wayland_error(connection.error()));
  Watch w(std::move(*connection));
  w.callback = callback ? std::move(callback) : [](std::string) {};
  auto seat = w.connection.bind(&wl_seat_interface, 1, 7);
  if (!seat) return tl::unexpected(detail::wayland_error(seat.error()));
  w.seat.reset(static_cast<wl_seat*>(*seat));
  wl_seat_add_listener(w.seat.get(), &kSeatListener, &w);
  while (wl_display_dispatch(w.connection.display()) >= 0) {
  }
  return tl::unexpected(detail::wayland_error(hypr::wl::convert_wayland_error(w.connection.display())));
}

}  // namespace

Result<std::thread> spawn_keymap_watch(hypr::wl::WlTarget target, KeymapCallback callback) {
  try {
    return std::thread([target = std::move(target), callback = std::move(callback)]() mutable {
      detail::name_this_thread("hypr-keymap");
      auto ended = watch(target, std::move(callback));
      log_keymap_watch.warn("stopped following the keymap", ovrin::log::kv("error", ended.error().text()));
    });
  } catch (const std::system_error& e) {
    // Thread creation failure becomes an Io error; on success the caller owns the std::thread.
    return tl::unexpected(Error{ErrorKind::Io, e.code().message()});
  }
}

}  // namespace hypr::input
