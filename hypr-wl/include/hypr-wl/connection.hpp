#pragma once
// Connecting to the compositor and keeping the list of its globals.
//
// Each worker thread opens its own connection and dispatches its events on its own
// thread; only the global list is guarded, because the registry listener updates it while
// other code reads it.

#include <wayland-client-core.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hypr-wl/error.hpp"
#include "hypr-wl/target.hpp"

struct wl_registry;
struct wl_interface;

namespace hypr::wl {

struct DisplayDeleter {
  void operator()(wl_display* display) const noexcept { wl_display_disconnect(display); }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayDeleter>;

struct RegistryDeleter {
  void operator()(wl_registry* registry) const noexcept;
};

// A Wayland client connection to the target's socket: an absolute display path is used as
// it is, a name is looked up in the runtime directory.
[[nodiscard]] Result<DisplayPtr> connect_wayland(const WlTarget& target);

// One advertised global.
struct Global {
  std::string interface;
  std::uint32_t name = 0;
  std::uint32_t version = 0;
  friend bool operator==(const Global&, const Global&) = default;
};

// The compositor's globals in advertised order, kept current as globals come and go.
class GlobalList {
 public:
  [[nodiscard]] std::vector<Global> snapshot() const;
  void add(Global global);
  void remove(std::uint32_t name);

 private:
  mutable std::mutex mutex_;
  std::vector<Global> globals_;
};

[[nodiscard]] bool has_global(const GlobalList& globals, std::string_view interface);
// Sorted by interface name (byte-wise, stable: globals of one interface keep their order).
[[nodiscard]] std::vector<Global> sorted_globals(const GlobalList& globals);

// A connection with its registry and global list, filled by one roundtrip.
class WlConnection {
 public:
  WlConnection(WlConnection&&) noexcept = default;
  WlConnection& operator=(WlConnection&&) noexcept = default;
  WlConnection(const WlConnection&) = delete;
  WlConnection& operator=(const WlConnection&) = delete;
  ~WlConnection() = default;

  [[nodiscard]] wl_display* display() const { return display_.get(); }
  [[nodiscard]] wl_registry* registry() const { return registry_.get(); }
  [[nodiscard]] const GlobalList& globals() const { return *globals_; }

  // Binds the first global of the interface at min(advertised, max_version). Absent, or
  // advertised below min_version: `Wayland` with the library's bind failure text.
  [[nodiscard]] Result<void*> bind(const wl_interface* interface, std::uint32_t min_version,
                                   std::uint32_t max_version, std::uint32_t* bound_version = nullptr) const;
  // The same for a given global (outputs are bound one by one).
  [[nodiscard]] void* bind(const Global& global, const wl_interface* interface, std::uint32_t version) const;

 private:
  friend Result<WlConnection> connect_with_globals(const WlTarget& target);
  WlConnection() = default;
  // Destroyed in reverse order: the registry, then the display, then the list the
  // registry's listener wrote into.
  std::unique_ptr<GlobalList> globals_;
  DisplayPtr display_;
  std::unique_ptr<wl_registry, RegistryDeleter> registry_;
};

// connect_wayland, then the registry and one roundtrip.
[[nodiscard]] Result<WlConnection> connect_with_globals(const WlTarget& target);

// The failure of a Wayland call on this display, as `Wayland` with its text (a protocol
// error names the interface, object and code).
[[nodiscard]] Error convert_wayland_error(wl_display* display);

// The two bind failures.
enum class BindFailure { NotFound, Version };
[[nodiscard]] Error convert_bind_error(BindFailure failure);

}  // namespace hypr::wl
