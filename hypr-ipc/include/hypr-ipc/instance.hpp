#pragma once
// Finding the Hyprland instance to talk to.
//
// RUNTIME is the runtime directory and H is RUNTIME/hypr; an instance with signature S
// lives in H/S, which holds the command socket `.socket.sock` and `hyprland.lock`.
// Every call is synchronous and keeps no state; any thread may call them.

#include <filesystem>
#include <optional>
#include <string>

#include "hypr-ipc/error.hpp"

namespace hypr::ipc {

struct HyprInstance {
  std::string signature;       // the name of the instance directory
  std::filesystem::path dir;   // H/signature

  friend bool operator==(const HyprInstance&, const HyprInstance&) = default;
};

// XDG_RUNTIME_DIR when set (used unchanged, even empty), else /run/user/<real uid> when that
// is a directory, else NoRuntimeDir.
[[nodiscard]] Result<std::filesystem::path> runtime_dir();

// The instance named by `signature`, else by HYPRLAND_INSTANCE_SIGNATURE (an empty value
// counts as set, a value that is not UTF-8 as unset), else the newest live one.
[[nodiscard]] Result<HyprInstance> find_instance(const std::optional<std::string>& signature);

// With a signature: H/signature, as soon as its `.socket.sock` exists (nothing connects).
// Without: the instance directory of H with the newest modification time whose socket
// accepts a connection; dead sockets are passed over.
[[nodiscard]] Result<HyprInstance> scan_instances(const std::filesystem::path& runtime,
                                                  const std::optional<std::string>& signature);

// The Wayland socket name on the second line of the instance's `hyprland.lock`.
[[nodiscard]] Result<std::string> read_lock_socket_name(const HyprInstance& instance);

}  // namespace hypr::ipc
