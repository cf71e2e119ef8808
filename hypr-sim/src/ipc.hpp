#pragma once
// The pretend Hyprland's command socket, H/<signature>/.socket.sock, served from the
// display's event loop. One read per connection is the whole command (clients send no
// terminator and keep their write side open); the reply is written and the connection
// closed. A connection that closes without sending anything is simply closed.

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace hypr::sim {

struct Sim;
class IpcServer;

struct IpcServerDeleter {
  void operator()(IpcServer* server) const noexcept;
};
using IpcServerPtr = std::unique_ptr<IpcServer, IpcServerDeleter>;

[[nodiscard]] tl::expected<IpcServerPtr, std::string> start_ipc(Sim& sim, const std::filesystem::path& socket_path);

}  // namespace hypr::sim
