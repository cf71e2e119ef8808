/*
 * Serves the command socket from the display's event loop. start_ipc binds a non-blocking Unix
 * stream socket and wraps it in an IpcServer, whose listen handler accepts every pending
 * connection and watches each one for reading. A connection's single read is the whole command. It
 * is answered at once, or by a timer after a delay from sim.ipc_delays, and then closed. answer
 * records the command, replies with a refusal or answer_ipc's text, and writes the reply blocking
 * with a send timeout. Destroying the server removes the watches, closes the sockets it tracks and
 * deletes the socket file.
 */
#include "ipc.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "ipc_answers.hpp"
#include "sim.hpp"

namespace hypr::sim {

// Sent instead of the real answer for any command starting with a prefix in ipc_refusals.
constexpr std::string_view kRefusedReply = "refused by the test";

class IpcServer {
 public:
  // Takes ownership of listen_fd, which the destructor closes.
  IpcServer(Sim& sim, int listen_fd, std::filesystem::path path) : sim_(sim), listen_fd_(listen_fd), path_(std::move(path)) {}
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;
  ~IpcServer() {
    for (auto& [fd, source] : connections_) {
      wl_event_source_remove(source);
      close(fd);
    }
    if (listen_source_ != nullptr) wl_event_source_remove(listen_source_);
    close(listen_fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  bool watch() {
    listen_source_ = wl_event_loop_add_fd(sim_.loop(), listen_fd_, WL_EVENT_READABLE, &IpcServer::on_listen, this);
    return listen_source_ != nullptr;
  }

 private:
  // Accepts until accept4 fails, such as when no connection is pending on the non-blocking socket,
  // so one wakeup drains the backlog. A connection that cannot be watched is closed at once.
  static int on_listen(int fd, std::uint32_t /*mask*/, void* data) noexcept {
    auto* self = static_cast<IpcServer*>(data);
    while (true) {
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) break;
      wl_event_source* source =
          wl_event_loop_add_fd(self->sim_.loop(), conn, WL_EVENT_READABLE, &IpcServer::on_connection, self);
      if (source == nullptr) {
        close(conn);
        continue;
      }
      self->connections_.emplace(conn, source);
    }
    return 0;
  }

  // Reads once into a 64 KiB buffer, so a longer command is cut at 65536 bytes. EAGAIN and EINTR
  // keep the watch for the next wakeup. End of file, other errors, or a wakeup without the
  // readable flag just close the connection.
  static int on_connection(int fd, std::uint32_t mask, void* data) noexcept {
    auto* self = static_cast<IpcServer*>(data);
    std::array<char, 65536> buffer{};
    const auto n = (mask & WL_EVENT_READABLE) != 0 ? read(fd, buffer.data(), buffer.size()) : 0;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n > 0) {
      std::string command(buffer.data(), static_cast<std::size_t>(n));
      if (const int delay = self->delay_of(command); delay > 0) {
        // Stop watching the connection; a timer answers it, other connections go on.
        self->unwatch(fd);
        run_later(self->sim_, delay, [self, fd, command] {
          self->answer(fd, command);
          close(fd);
        });
        return 0;
      }
      self->answer(fd, command);
    }
    self->finish(fd);
    return 0;
  }

  // The first entry whose prefix matches, in ipc_delays' iteration order, gives the delay in
  // milliseconds; zero means answer at once.
  [[nodiscard]] int delay_of(std::string_view command) const {
    for (const auto& [prefix, ms] : sim_.ipc_delays) {
      if (command.starts_with(prefix)) return ms;
    }
    return 0;
  }

  void unwatch(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    wl_event_source_remove(found->second);
    connections_.erase(found);
  }

  // Any exception while recording or answering is logged and the reply is dropped; the caller
  // still closes the connection.
  void answer(int fd, std::string_view command) {
    try {
      sim_.recorder.write(
          {{"source", "ipc"}, {"interface", "hyprland_ipc"}, {"request", "command"}, {"args", nlohmann::json::array({std::string(command)})}});
      const bool refused = std::any_of(sim_.ipc_refusals.begin(), sim_.ipc_refusals.end(),
                                       [&](const std::string& prefix) { return command.starts_with(prefix); });
      const std::string reply = refused ? std::string(kRefusedReply) : answer_ipc(sim_, command);
      log_sim.debug("ipc command", ovrin::log::kv("command", command), ovrin::log::kv("reply_bytes", reply.size()));
      // A slow reader may not stall the whole stand-in for long.
      const int flags = fcntl(fd, F_GETFL);
      // Blocking mode lets the loop below push a reply larger than the socket buffer, while
      // SO_SNDTIMEO bounds each send to 5 seconds.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      const timeval timeout{.tv_sec = 5, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::size_t sent = 0;
      while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a peer that already closed into an error return instead of SIGPIPE.
        const auto n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          log_sim.warn("ipc reply not delivered", ovrin::log::kv("error", std::string_view(std::strerror(errno))));
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
    } catch (const std::exception& e) {
      log_sim.error("ipc command failed", ovrin::log::kv("error", std::string_view(e.what())));
    }
  }

  // Used for connections answered inline, and for those closed without a command.
  void finish(int fd) {
    unwatch(fd);
    close(fd);
  }

  Sim& sim_;
  int listen_fd_;
  std::filesystem::path path_;
  wl_event_source* listen_source_ = nullptr;
  std::map<int, wl_event_source*> connections_;
};

void IpcServerDeleter::operator()(IpcServer* server) const noexcept { delete server; }

tl::expected<IpcServerPtr, std::string> start_ipc(Sim& sim, const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  // sun_path needs room for the terminating NUL. With a 108-byte sun_path, 107 characters is the
  // longest path accepted.
  if (text.size() >= sizeof addr.sun_path) {
    return tl::unexpected(fmt::format("socket path {} is too long", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // A socket left by an earlier instance of the same signature is replaced.
  unlink(text.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    const int err = errno;
    close(fd);
    return tl::unexpected(fmt::format("listen on {}: {}", text, std::strerror(err)));
  }
  IpcServerPtr server(new IpcServer(sim, fd, socket_path));
  // On failure the server is destroyed here, which closes the socket and removes the socket file.
  if (!server->watch()) return tl::unexpected(std::string("cannot watch the ipc socket"));
  return server;
}

}  // namespace hypr::sim
