/*
 * Runs a loopback server that serves each accepted connection on a thread of its own. Each session
 * waits for one framed message from the client, writes every scripted message as a frame, then
 * either closes at once or keeps reading frames until the client goes. The acceptor and the
 * sessions share the mutex-guarded lists of open sockets, session threads and connection times.
 * The destructor shuts the listener down first so that accept fails and the acceptor ends. It then
 * shuts down every client still open so that blocked reads return and each session can be joined.
 */
#include "scripted_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <ovrin-proto/protocol.hpp>
#include <ovrin-transport/frame.hpp>

namespace ovrin::ui::testing {
namespace {

// Loops because read may return fewer bytes than asked. End of stream (0) and an error (-1) both
// give false, so a client that leaves ends the caller's loop.
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const auto got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool read_frame(int fd) {
  std::uint8_t raw[transport::FRAME_HEADER_LEN];
  if (!read_exact(fd, raw, sizeof raw)) return false;
  const auto header = transport::FrameHeader::from_bytes(raw);
  // The lengths are widened to size_t before they are added. The body and payload are read only to
  // consume the frame; their content is thrown away.
  std::vector<std::uint8_t> rest(std::size_t{header.body_len} + header.payload_len);
  return read_exact(fd, rest.data(), rest.size());
}

void write_msg(int fd, const proto::ServerMsg& msg) {
  std::vector<std::uint8_t> frame;
  proto::encode_server_msg(msg, frame);
  // The encoded message is sent as the frame's body with a payload length of 0, and the header is
  // put in front of it. MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE, and
  // the send result is ignored.
  const auto header = transport::FrameHeader{static_cast<std::uint32_t>(frame.size()), 0}.to_bytes();
  frame.insert(frame.begin(), header.begin(), header.end());
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

}  // namespace

std::vector<proto::ServerMsg> handshake() {
  proto::ServerMsg::HelloAck ack;
  ack.version = proto::PROTOCOL_VERSION;
  ack.session.output = "DP-1";
  ack.outputs = {{"DP-1", 1920, 1080, 1000}};
  proto::ServerMsg::StreamConfig config;
  config.chroma = proto::ChromaMode::Single420;
  config.pipeline = proto::VideoTier::Cpu;
  config.width = config.view_width = 1920;
  config.height = config.view_height = 1080;
  config.scale_milli = 1000;
  config.fps_cap = 60;
  return {ack, config};
}

ScriptedServer::ScriptedServer(std::vector<proto::ServerMsg> script, After after)
    : script_(std::move(script)), after_(after), listener_(listen_loopback()) {
  acceptor_ = std::thread([this] {
    // The loop ends once accept4 fails, which is what the destructor's shutdown of the listener
    // causes.
    for (int client; (client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard lock(mutex_);
      open_clients_.push_back(client);
      sessions_.emplace_back([this, client] { serve(client); });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  ::shutdown(listener_.fd, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int client : open_clients_) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& session : sessions_) session.join();
  ::close(listener_.fd);
}

std::string ScriptedServer::address() const { return "127.0.0.1:" + std::to_string(listener_.port); }

std::vector<std::pair<ScriptedServer::Clock::time_point, ScriptedServer::Clock::time_point>>
ScriptedServer::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ScriptedServer::serve(int client) {
  const auto came = Clock::now();
  // A client that never sends a complete first frame gets none of the script.
  if (read_frame(client)) {
    for (const auto& msg : script_) write_msg(client, msg);
    if (after_ == After::StayOpen) {
      while (read_frame(client)) {
      }
    }
  }
  // The socket leaves open_clients_ and is closed under the lock, so the destructor never shuts
  // down a descriptor number this session has already closed.
  std::lock_guard lock(mutex_);
  std::erase(open_clients_, client);
  ::close(client);
  connections_.emplace_back(came, Clock::now());
}

}  // namespace ovrin::ui::testing
