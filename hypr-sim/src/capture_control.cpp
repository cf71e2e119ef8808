// The capture control socket: one command per line, one reply line per command ("ok ..."
// or "error: ..."), so a test can change the picture or inject a fault and know it has
// taken effect before it goes on. Commands:
//
//   picture NAME                   what frames show from now on (see parse_picture_mode)
//   hold on|off                    hold each frame after a session's first until the screen
//                                  changes, as a compositor with nothing new to show does
//   damage                         the screen changed: a held frame finishes, with damage
//   transform N                    the transform reported with every frame (0..7)
//   size WxH                       the output's buffer size changes: new constraints
//   formats shm=CODE,... [dmabuf=FOURCC:MOD:MOD,...]   new constraints with these formats
//   constraints                    announce the current constraints again
//   fail unknown|buffer_constraints|stopped [COUNT]    the next COUNT captures fail
//   refuse on|off                  every capture fails with buffer_constraints while on
//   stop                           every screen session is stopped
//   cursor enter|leave
//   cursor position X Y
//   cursor hotspot X Y
//   cursor image N                 a new cursor image (size and hotspot follow N)
//   cursor constraints on|off      whether new cursor sessions announce constraints
//   cursor formats CODE,...        the wl_shm formats cursor sessions offer
//   cursor fail REASON [COUNT]     the next COUNT cursor frames fail
//   stats                          "ok ready=N failed=N sessions=N cursor_sessions=N"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture_sim.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint32_t>> code_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!part.empty()) {
      auto v = number<std::uint32_t>(part);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "FOURCC:MOD:MOD,FOURCC:MOD"
std::optional<std::vector<CaptureDmabufFormat>> dmabuf_list(std::string_view text) {
  std::vector<CaptureDmabufFormat> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto comma = text.find(',', start);
    auto entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    CaptureDmabufFormat format;
    bool first = true;
    while (true) {
      const auto colon = entry.find(':');
      auto v = number<std::uint64_t>(entry.substr(0, colon));
      if (!v) return std::nullopt;
      if (first) {
        format.fourcc = static_cast<std::uint32_t>(*v);
        first = false;
      } else {
        format.modifiers.push_back(*v);
      }
      if (colon == std::string_view::npos) break;
      entry.remove_prefix(colon + 1);
    }
    out.push_back(std::move(format));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::uint32_t> failure_reason(std::string_view text) {
  if (text == "unknown") return 0;
  if (text == "buffer_constraints") return 1;
  if (text == "stopped") return 2;
  return std::nullopt;
}

std::optional<bool> on_off(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

std::string run_cursor(CaptureSim& c, const std::vector<std::string_view>& w) {
  if (w.size() == 2 && w[1] == "enter") {
    c.cursor_enter();
    return "ok";
  }
  if (w.size() == 2 && w[1] == "leave") {
    c.cursor_leave();
    return "ok";
  }
  if (w.size() == 4 && (w[1] == "position" || w[1] == "hotspot")) {
    auto x = number<std::int32_t>(w[2]);
    auto y = number<std::int32_t>(w[3]);
    if (!x || !y) return "error: expected two whole numbers";
    if (w[1] == "position") {
      c.cursor_move(*x, *y);
    } else {
      c.cursor_hotspot(*x, *y);
    }
    return "ok";
  }
  if (w.size() == 3 && w[1] == "image") {
    auto n = number<std::uint32_t>(w[2]);
    if (!n) return "error: expected an image number";
    c.cursor_change_image(*n);
    return "ok";
  }
  if (w.size() == 3 && w[1] == "constraints") {
    auto v = on_off(w[2]);
    if (!v) return "error: expected on or off";
    c.cursor_constraints = *v;
    return "ok";
  }
  if ((w.size() == 3 || w.size() == 4) && w[1] == "fail") {
    auto reason = failure_reason(w[2]);
    if (!reason) return "error: expected unknown, buffer_constraints or stopped";
    auto count = w.size() == 4 ? number<std::uint32_t>(w[3]) : std::optional<std::uint32_t>(1);
    if (!count) return "error: expected a count";
    for (std::uint32_t i = 0; i < *count; ++i) c.cursor_fail_next.push_back(*reason);
    return "ok";
  }
  if (w.size() == 3 && w[1] == "formats") {
    auto codes = code_list(w[2]);
    if (!codes) return "error: expected wl_shm codes separated by commas";
    c.cursor_shm_formats = *codes;
    return "ok";
  }
  return "error: unknown cursor command";
}

struct ControlServer;
struct ControlClient;

// What the event source of one client gets: its server and its place in the list.
struct ClientRef {
  ControlServer* server;
  std::list<ControlClient>::iterator it;
};

struct ControlClient {
  int fd = -1;
  wl_event_source* source = nullptr;
  std::string pending;
  std::unique_ptr<ClientRef> ref;
};

struct ControlServer {
  CaptureSim* capture = nullptr;
  std::string path;
  int fd = -1;
  wl_event_source* source = nullptr;
  std::list<ControlClient> clients;

  ControlServer() = default;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer() {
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

void drop_client(ControlServer& server, std::list<ControlClient>::iterator it) {
  if (it->source != nullptr) wl_event_source_remove(it->source);
  close(it->fd);
  server.clients.erase(it);
}

int on_client(int fd, std::uint32_t mask, void* data) noexcept {
  auto* ref = static_cast<ClientRef*>(data);
  ControlServer& server = *ref->server;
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
    std::string reply = run_control_line(*server.capture, line);
    log_sim.debug("control", ovrin::log::kv("command", line), ovrin::log::kv("reply", reply));
    reply.push_back('\n');
    // What the command sent to Wayland clients goes out before the reply, so a test that
    // read the reply knows its client has been told.
    wl_display_flush_clients(server.capture->sim->display.get());
    // Replies are short; the client reads each before it sends the next command.
    if (write(fd, reply.data(), reply.size()) < 0) {
      drop_client(server, it);
      return 0;
    }
  }
  if (it->pending.size() > 65536) {
    drop_client(server, it);
  }
  return 0;
}

int on_accept(int fd, std::uint32_t /*mask*/, void* data) noexcept {
  auto* server = static_cast<ControlServer*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return 0;
  server->clients.push_back(ControlClient{client, nullptr, {}, nullptr});
  auto it = std::prev(server->clients.end());
  it->ref = std::make_unique<ClientRef>(ClientRef{server, it});
  it->source = wl_event_loop_add_fd(wl_display_get_event_loop(server->capture->sim->display.get()), client,
                                    WL_EVENT_READABLE, &on_client, it->ref.get());
  if (it->source == nullptr) {
    close(client);
    server->clients.erase(it);
  }
  return 0;
}

}  // namespace

std::string run_control_line(CaptureSim& c, std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return "error: empty command";
  const std::string_view cmd = w[0];
  if (cmd == "picture" && w.size() == 2) {
    auto mode = parse_picture_mode(w[1]);
    if (!mode) return "error: expected stress, still, text, desktop, typing, window-drag or video";
    c.picture = *mode;
    c.screen_changed();
    return "ok";
  }
  if (cmd == "transform" && w.size() == 2) {
    auto t = number<std::uint32_t>(w[1]);
    if (!t || *t > 7) return "error: expected a transform from 0 to 7";
    c.transform = *t;
    c.screen_changed();
    return "ok";
  }
  if (cmd == "size" && w.size() == 2) {
    const auto x = w[1].find('x');
    auto width = number<std::int32_t>(w[1].substr(0, x));
    auto height = x == std::string_view::npos ? std::nullopt : number<std::int32_t>(w[1].substr(x + 1));
    if (!width || !height || *width < 0 || *height < 0) return "error: expected WIDTHxHEIGHT";
    c.width = *width;
    c.height = *height;
    c.announce_all();
    c.screen_changed();
    return "ok";
  }
  if (cmd == "formats" && w.size() >= 2) {
    std::vector<std::uint32_t> shm;
    std::vector<CaptureDmabufFormat> dmabuf;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].starts_with("shm=")) {
        auto codes = code_list(w[i].substr(4));
        if (!codes) return "error: bad shm format list";
        shm = *codes;
      } else if (w[i].starts_with("dmabuf=")) {
        auto list = dmabuf_list(w[i].substr(7));
        if (!list) return "error: bad dmabuf format list";
        dmabuf = *list;
      } else {
        return "error: expected shm=... or dmabuf=...";
      }
    }
    c.shm_formats = std::move(shm);
    c.dmabuf_formats = std::move(dmabuf);
    c.announce_all();
    return "ok";
  }
  if (cmd == "constraints" && w.size() == 1) {
    c.announce_all();
    return "ok";
  }
  if (cmd == "fail" && (w.size() == 2 || w.size() == 3)) {
    auto reason = failure_reason(w[1]);
    if (!reason) return "error: expected unknown, buffer_constraints or stopped";
    auto count = w.size() == 3 ? number<std::uint32_t>(w[2]) : std::optional<std::uint32_t>(1);
    if (!count) return "error: expected a count";
    for (std::uint32_t i = 0; i < *count; ++i) c.fail_next.push_back(*reason);
    return "ok";
  }
  if (cmd == "hold" && w.size() == 2) {
    auto v = on_off(w[1]);
    if (!v) return "error: expected on or off";
    c.hold = *v;
    if (!c.hold) c.screen_changed();
    return "ok";
  }
  if (cmd == "damage" && w.size() == 1) {
    c.screen_changed();
    return "ok";
  }
  if (cmd == "refuse" && w.size() == 2) {
    auto v = on_off(w[1]);
    if (!v) return "error: expected on or off";
    c.refuse = *v;
    return "ok";
  }
  if (cmd == "stop" && w.size() == 1) {
    c.stop_all();
    return "ok";
  }
  if (cmd == "cursor" && w.size() >= 2) return run_cursor(c, w);
  if (cmd == "stats" && w.size() == 1) {
    std::erase_if(c.sessions, [](const auto& s) { return s.expired(); });
    std::erase_if(c.cursor_sessions, [](const auto& s) { return s.expired(); });
    return fmt::format("ok ready={} failed={} sessions={} cursor_sessions={}", c.frames_ready, c.frames_failed,
                       c.sessions.size(), c.cursor_sessions.size());
  }
  return fmt::format("error: unknown command `{}`", line);
}

bool start_capture_control(Sim& sim, const std::string& path) {
  auto server = std::make_shared<ControlServer>();
  server->capture = &capture_sim(sim);
  server->path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    log_sim.error("control socket path is too long", ovrin::log::kv("path", path));
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  server->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  unlink(path.c_str());
  if (server->fd < 0 || bind(server->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(server->fd, 8) != 0) {
    log_sim.error("cannot serve the control socket", ovrin::log::kv("path", path),
                  ovrin::log::kv("error", std::strerror(errno)));
    return false;
  }
  server->source = wl_event_loop_add_fd(sim.loop(), server->fd, WL_EVENT_READABLE, &on_accept, server.get());
  if (server->source == nullptr) return false;
  sim.capture_control = server;
  return true;
}

}  // namespace hypr::sim
