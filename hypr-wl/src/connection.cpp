/*
 * Opens a Unix socket to the compositor and hands it to libwayland, then creates the registry and
 * attaches a listener that writes each announced or removed global into a GlobalList. One
 * roundtrip fills that list before the connection is returned. GlobalList guards its vector with a
 * mutex; readers work on copies from snapshot, so iteration never holds the lock. Failed
 * libwayland calls become `Wayland` errors carrying the system error text or the protocol error.
 */
#include "hypr-wl/connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hypr-ipc/instance.hpp"
#include "ovrin-fd/unique_fd.hpp"
#include "log_targets.hpp"

namespace hypr::wl {
namespace {

Result<ovrin::fd::UniqueFd> open_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path, so a path as long as sun_path
  // itself is rejected; a path one byte shorter fits.
  if (path.size() >= sizeof addr.sun_path) {
    return tl::unexpected(Error::connect(path, std::make_error_code(std::errc::filename_too_long)));
  }
  // The extra byte copies the NUL terminator as well.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ovrin::fd::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(Error::connect(path, std::error_code(errno, std::system_category())));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(Error::connect(path, std::error_code(errno, std::system_category())));
  }
  return fd;
}

void on_global(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
               std::uint32_t version) noexcept {
  // `data` is the GlobalList pointer registered in connect_with_globals; this runs on whichever
  // thread dispatches the display, so add takes the lock.
  static_cast<GlobalList*>(data)->add({interface, name, version});
}

void on_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) noexcept {
  static_cast<GlobalList*>(data)->remove(name);
}

constexpr wl_registry_listener kRegistryListener{.global = &on_global, .global_remove = &on_global_remove};

}  // namespace

Result<DisplayPtr> connect_wayland(const WlTarget& target) {
  auto name = resolve_display(target);
  if (!name) return tl::unexpected(name.error());
  std::string path;
  // Only a leading slash marks an absolute path; an empty name is joined onto the runtime
  // directory like any other name.
  if (!name->empty() && name->front() == '/') {
    path = *name;
  } else {
    const auto runtime = hypr::ipc::runtime_dir();
    if (!runtime) return tl::unexpected(Error::no_runtime_dir());
    path = (*runtime / *name).string();
  }
  auto fd = open_socket(path);
  if (!fd) return tl::unexpected(fd.error());
  log_wl.debug("connected to compositor", ovrin::log::kv("path", path));
  // On success the display owns the socket; on failure it stays ours and closes here.
  wl_display* display = wl_display_connect_to_fd(fd->get());
  if (display == nullptr) return tl::unexpected(Error::wayland(std::strerror(errno)));
  (void)fd->release();
  return DisplayPtr(display);
}

std::vector<Global> GlobalList::snapshot() const {
  std::lock_guard lock(mutex_);
  return globals_;
}

void GlobalList::add(Global global) {
  std::lock_guard lock(mutex_);
  globals_.push_back(std::move(global));
}

void GlobalList::remove(std::uint32_t name) {
  std::lock_guard lock(mutex_);
  // Drops every entry carrying that name; an unknown name leaves the list unchanged.
  std::erase_if(globals_, [name](const Global& g) { return g.name == name; });
}

bool has_global(const GlobalList& globals, std::string_view interface) {
  const auto list = globals.snapshot();
  return std::any_of(list.begin(), list.end(), [&](const Global& g) { return g.interface == interface; });
}

std::vector<Global> sorted_globals(const GlobalList& globals) {
  auto list = globals.snapshot();
  std::stable_sort(list.begin(), list.end(), [](const Global& a, const Global& b) { return a.interface < b.interface; });
  return list;
}

void RegistryDeleter::operator()(wl_registry* registry) const noexcept { wl_registry_destroy(registry); }

Result<void*> WlConnection::bind(const wl_interface* interface, std::uint32_t min_version,
                                 std::uint32_t max_version, std::uint32_t* bound_version) const {
  // Only the first global whose interface matches is considered: if it is below min_version the
  // call fails, even when a later global of that interface would qualify. Example: advertised 5,
  // min 2, max 4 binds at 4; advertised 3, max 4 binds at 3.
  for (const auto& global : globals_->snapshot()) {
    if (global.interface != interface->name) continue;
    if (global.version < min_version) return tl::unexpected(convert_bind_error(BindFailure::Version));
    const auto version = std::min(global.version, max_version);
    if (bound_version != nullptr) *bound_version = version;
    return bind(global, interface, version);
  }
  return tl::unexpected(convert_bind_error(BindFailure::NotFound));
}

void* WlConnection::bind(const Global& global, const wl_interface* interface, std::uint32_t version) const {
  return wl_registry_bind(registry_.get(), global.name, interface, version);
}

Result<WlConnection> connect_with_globals(const WlTarget& target) {
  auto display = connect_wayland(target);
  if (!display) return tl::unexpected(display.error());
  WlConnection connection;
  // The list exists before the listener is added, and lives behind a unique_ptr, so the address
  // given as listener data stays valid when the WlConnection is moved.
  connection.globals_ = std::make_unique<GlobalList>();
  connection.display_ = std::move(*display);
  connection.registry_.reset(wl_display_get_registry(connection.display_.get()));
  if (!connection.registry_) return tl::unexpected(convert_wayland_error(connection.display_.get()));
  wl_registry_add_listener(connection.registry_.get(), &kRegistryListener, connection.globals_.get());
  // The roundtrip waits until the compositor's initial global announcements have arrived and been
  // dispatched into the list.
  if (wl_display_roundtrip(connection.display_.get()) < 0) {
    return tl::unexpected(convert_wayland_error(connection.display_.get()));
  }
  return connection;
}

Error convert_wayland_error(wl_display* display) {
  const int err = wl_display_get_error(display);
  // EPROTO means a protocol error; the library reports the interface, object id and code, and the
  // interface can be null, hence "unknown".
  if (err == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
    return Error::wayland(fmt::format("protocol error {} on {}@{}", code,
                                      interface != nullptr ? interface->name : "unknown", id));
  }
  // An error value of zero still yields a text.
  return Error::wayland(err != 0 ? std::strerror(err) : "connection failed");
}

Error convert_bind_error(BindFailure failure) {
  switch (failure) {
    case BindFailure::NotFound:
      return Error::wayland("the requested global was not found in the registry");
    case BindFailure::Version:
      return Error::wayland("the requested version of the global is not supported");
  }
  // Reached only for a value outside the two enumerators.
  return Error::wayland("bind failed");
}

}  // namespace hypr::wl
