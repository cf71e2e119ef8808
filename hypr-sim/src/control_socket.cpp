// The control socket: a test sends a command line and reads its reply line before it goes
// on, so the reply tells it the command has taken effect and its clients were told.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "sim.hpp"

namespace hypr::sim {
namespace {

struct ControlClient;

// What the event source of one client gets: its server and its place in the list.
struct ClientRef {
  ControlSocket* server;
  std::list<ControlClient>::iterator it;
};

struct ControlClient {
  int fd = -1;
  wl_event_source* source = nullptr;
  std::string pending;
  std::unique_ptr<ClientRef> ref;
};

// A client that sends this much without a newline is not speaking the protocol.
constexpr std::size_t kMaxLine = 65536;

}  // namespace

struct ControlSocket {
  Sim* sim = nullptr;
  std::filesystem::path path;
  int fd = -1;
  wl_event_source* source = nullptr;
  std::list<ControlClient> clients;

  ControlSocket() = default;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  ~ControlSocket() {
    for (auto& c : clients) {
      if (c.source != nullptr) wl_event_source_remove(c.source);
      close(c.fd);
    }
    if (source != nullptr) wl_event_source_remove(source);
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }
};

namespace {

void drop_client(ControlSocket& server, std::list<ControlClient>::iterator it) {
  if (it->source != nullptr) wl_event_source_remove(it->source);
  close(it->fd);
  server.clients.erase(it);
}

int on_client(int fd, std::uint32_t mask, void* data) noexcept {
  auto* ref = static_cast<ClientRef*>(data);
  ControlSocket& server = *ref->server;
  auto it = ref->it;
  char buf[4096];
  const ssize_t n = (mask & WL_EVENT_READABLE) != 0 ? read(fd, buf, sizeof buf) : 0;
  if (n <= 0) {
    drop_client(server, it);
    return 0;
  }
  it->pending.append(buf, static_cast<std::size_t>(n));
  std::size_t nl = 0;
  while ((nl = it->pending.find('\n')) != std::string::npos) {
    const std::string line = it->pending.substr(0, nl);
    it->pending.erase(0, nl + 1);
    std::string reply;
    try {
      reply = answer_control(*server.sim, line);
    } catch (const std::exception& e) {
      reply = std::string("error: ") + e.what();
    }
    reply.push_back('\n');
    wl_display_flush_clients(server.sim->display.get());
    // Replies are short; the client reads each before it sends the next command.
    if (write(fd, reply.data(), reply.size()) < 0) {
      drop_client(server, it);
      return 0;
    }
  }
  if (it->pending.size() > kMaxLine) drop_client(server, it);
  return 0;
}

int on_accept(int fd, std::uint32_t /*mask*/, void* data) noexcept {
  auto* server = static_cast<ControlSocket*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return 0;
  server->clients.push_back(ControlClient{client, nullptr, {}, nullptr});
  auto it = std::prev(server->clients.end());
  it->ref = std::make_unique<ClientRef>(ClientRef{server, it});
  it->source = wl_event_loop_add_fd(server->sim->loop(), client, WL_EVENT_READABLE, &on_client, it->ref.get());
  if (it->source == nullptr) {
    close(client);
    server->clients.erase(it);
  }
  return 0;
}

}  // namespace

bool start_control_socket(Sim& sim, const std::filesystem::path& path) {
  auto server = std::make_shared<ControlSocket>();
  server->sim = &sim;
  server->path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof addr.sun_path) {
    log_sim.error("control socket path is too long", ovrin::log::kv("path", text));
    return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  server->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  unlink(text.c_str());
  if (server->fd < 0 || bind(server->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(server->fd, 8) != 0) {
    log_sim.error("cannot serve the control socket", ovrin::log::kv("path", text),
                  ovrin::log::kv("error", std::strerror(errno)));
    return false;
  }
  server->source = wl_event_loop_add_fd(sim.loop(), server->fd, WL_EVENT_READABLE, &on_accept, server.get());
  if (server->source == nullptr) return false;
  sim.control_socket = std::move(server);
  return true;
}

}  // namespace hypr::sim
