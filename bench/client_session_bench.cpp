// The client session's costs on this machine:
//  - a PointerMotion command posted from another thread until a reader on the loopback
//    connection has it, next to a plain thread writing the same frame with send_frame to
//    the same reader: p50, p99 and the rate of a burst of 100,000;
//  - start to Connected (keymap ready) over TCP against the scripted server;
//  - start to Connected through Debian's sshd, next to `ssh ... localhost true`;
//  - a cancel during a stalled handshake until Disconnected.
//   build/bench/client_session_bench [COMMANDS]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fake-server/fake_server.hpp>
#include <fmt/format.h>
#include <ovrin-net/network_thread.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-transport/messages.hpp>
#include <sshd-fixture/sshd.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ovrin::proto::ClientMsg;
using ovrin::proto::ServerMsg;

// Converts a steady-clock duration to fractional microseconds; every latency figure in this file
// is kept in this unit.
double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile on a sorted copy, with no interpolation: the index is floor(p * (n -
// 1)). For example, 100,000 samples at p = 0.99 give index 98,999, and p = 1.0 gives the maximum.
// It expects at least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A blocking reader of client frames on one accepted connection: answers Hello with a
// HelloAck and a StreamConfig, then counts PointerMotion messages.
class Reader {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port. getsockname then reads that port
  // back so clients can be pointed at it.
  Reader() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Joins the serving thread before closing the listener, so a thread still inside accept or read
  // never sees the descriptor closed under it.
  ~Reader() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The acquire load pairs with the release increment in the serving thread, so a spinning caller
  // sees each count as soon as it is published.
  [[nodiscard]] std::uint64_t motions() const { return motions_.load(std::memory_order_acquire); }

  // Serves one connection on a thread until it closes.
  void serve_one() {
    // Only one connection is served at a time. A second call first waits for the previous
    // connection to close, and blocks here if the peer never closes it.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] {
      // accept blocks this thread until a client connects; the constructor has already put the
      // listener into listen state.
      const int fd = ::accept(listener_, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::uint8_t> body;
      // The loop ends on EOF, on a read error, or on a body that fails to decode; any of these
      // closes the connection.
      while (read_frame(fd, body)) {
        auto msg = ovrin::proto::decode_client_msg(body);
        if (!msg) break;
        if (std::holds_alternative<ClientMsg::Hello>(*msg)) {
          // A Hello gets HelloAck followed by StreamConfig. That is enough for the client session
          // to report Connected.
          write_msg(fd, ServerMsg{ovrin::testing::hello_ack()});
          write_msg(fd, ServerMsg{ovrin::testing::stream_config(1920, 1080)});
        } else if (std::holds_alternative<ClientMsg::PointerMotion>(*msg)) {
          // Only PointerMotion is counted. Any other decoded message is read and ignored.
          motions_.fetch_add(1, std::memory_order_release);
        }
      }
      ::close(fd);
    });
  }

 private:
  // Loops over short reads until exactly n bytes arrive. A return of 0 (EOF) or an error yields
  // false.
  static bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Reads the fixed 8-byte header, then the body and the payload it announces. The payload is read
  // only to keep the stream aligned on frame boundaries and is then discarded.
  bool read_frame(int fd, std::vector<std::uint8_t>& body) {
    std::uint8_t header[8];
    if (!read_all(fd, header, 8)) return false;
    const auto h = ovrin::transport::FrameHeader::from_bytes(header);
    body.resize(h.body_len);
    std::vector<std::uint8_t> payload(h.payload_len);
    return read_all(fd, body.data(), body.size()) && read_all(fd, payload.data(), payload.size());
  }
  // Prepends a header with payload length 0 to the encoded body and sends it in one write. A short
  // or failed write is ignored.
  static void write_msg(int fd, const ServerMsg& msg) {
    std::vector<std::uint8_t> body;
    ovrin::proto::encode_server_msg(msg, body);
    const auto header = ovrin::transport::FrameHeader{static_cast<std::uint32_t>(body.size()), 0}.to_bytes();
    body.insert(body.begin(), header.begin(), header.end());
    (void)!::write(fd, body.data(), body.size());
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> motions_{0};
  std::thread thread_;
};

struct Figures {
  std::vector<double> latency_us;
  double burst_per_s = 0;
};

// Waits (spinning) until the reader has counted `n` motions.
void await_count(const Reader& reader, std::uint64_t n) {
  while (reader.motions() < n) std::this_thread::yield();
}

// Runs two phases against the same reader. First, each post is timed until the count reaches base
// + i + 1. Then commands are posted back to back and the rate is taken once the count reaches base
// + 2 * commands. For example, 100,000 posts drained in 0.5 s give 200,000/s. The base lets one
// Reader keep counting across connections.
Figures measure(const Reader& reader, std::size_t commands, const std::function<void(double)>& post) {
  Figures f;
  f.latency_us.reserve(commands);
  const std::uint64_t base = reader.motions();
  for (std::size_t i = 0; i < commands; ++i) {
    const auto t0 = Clock::now();
    post(static_cast<double>(i));
    await_count(reader, base + i + 1);
    f.latency_us.push_back(us(Clock::now() - t0));
  }
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < commands; ++i) post(static_cast<double>(i));
  await_count(reader, base + 2 * commands);
  f.burst_per_s = static_cast<double>(commands) / std::chrono::duration<double>(Clock::now() - t0).count();
  return f;
}

void print(const char* name, const Figures& f) {
  fmt::print("{:<28} p50 {:7.1f} us   p99 {:7.1f} us   burst {:9.0f} /s\n", name, percentile(f.latency_us, 0.5),
             percentile(f.latency_us, 0.99), f.burst_per_s);
}

// A tab's network attempt on `target`, with a fixed local keymap.
struct Attempt {
  // The keymap is published before the network thread starts, so its subscription already holds a
  // keymap. The thread takes the frame and event senders and the command receiver; this object
  // keeps the other ends and the cancel handle.
  explicit Attempt(ovrin::net::ConnectTarget target) {
    keymap.publish("xkb_keymap { bench };");
    ovrin::net::start_network_thread(ovrin::net::NetworkThreadArgs{
        std::move(channels.frames.sender), std::move(channels.events.sender), std::move(target),
        std::move(channels.commands.receiver), keymap.subscribe(), ovrin::proto::VideoTier::Cpu, cancel,
        std::nullopt});
  }
  // Waits for Connected; false when the attempt ended before it.
  bool wait_connected() {
    // Polls events without blocking. Events that are neither Connected nor terminal are skipped,
    // so this spins until one of those two arrives.
    for (;;) {
      auto event = channels.events.receiver.try_recv();
      if (event && std::holds_alternative<ovrin::net::UiEvent::Connected>(*event)) return true;
      if (event && event->is_terminal()) return false;
      std::this_thread::yield();
    }
  }

  ovrin::net::KeymapPublisher keymap;
  decltype(ovrin::net::make_tab_channels()) channels = ovrin::net::make_tab_channels();
  ovrin::net::AttemptCancel cancel;
};

ovrin::net::TcpAddress loopback(std::uint16_t port) { return {fmt::format("127.0.0.1:{}", port)}; }

void command_latency(std::size_t commands) {
  Reader reader;
  // The anchor: a plain thread writing each frame with send_frame on its own runtime.
  reader.serve_one();
  Figures anchor;
  {
    // The concurrency hint of 1 matches this single thread, which runs the context.
    asio::io_context io(1);
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), reader.port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto halves = ovrin::transport::split_tcp(std::move(socket));
    auto& write = halves->write;
    // Each post spawns one send and runs the context until that send finishes. restart is required
    // before the next run, because run leaves the context stopped.
    anchor = measure(reader, commands, [&](double x) {
      asio::co_spawn(io, ovrin::transport::send_message(write, ClientMsg{ClientMsg::PointerMotion{x, 1}}),
                     asio::detached);
      io.run();
      io.restart();
    });
  }

  // The anchor socket was destroyed with its block, so the reader's first connection sees EOF.
  // serve_one joins that thread and then accepts the session's connection.
  reader.serve_one();
  Attempt attempt(loopback(reader.port()));
  // The Reader answers Hello itself, so failing here means the network thread ended the attempt
  // before the handshake finished.
  if (!attempt.wait_connected()) {
    fmt::print("session ended early\n");
    return;
  }
  // Commands go through the tab's command channel to the network thread, which writes them to the
  // socket. That channel hop is exactly the path compared with the anchor.
  const auto& commands_tx = attempt.channels.commands.sender;
  const Figures session = measure(reader, commands, [&](double x) {
    (void)commands_tx.send(ovrin::net::UiCommand::Send{ClientMsg{ClientMsg::PointerMotion{x, 1}}});
  });
  // Ending the attempt after measuring closes its connection, so the Reader's thread can finish
  // and be joined when the Reader is destroyed.
  attempt.cancel.fire();

  fmt::print("PointerMotion, {} commands, command posted until the reader has it:\n", commands);
  print("send_frame (plain thread)", anchor);
  print("ovrin-net Send command", session);
  // Latency ratios divide the session figure by the anchor figure, and the burst ratio divides the
  // session rate by the anchor rate. A p50 of 2.00x means the channel path took twice as long per
  // command.
  fmt::print("ratios: p50 {:.2f}x (goal <= 2), p99 {:.0f} us (goal <= 1000), burst {:.2f}x (goal >= 0.5)\n\n",
             percentile(session.latency_us, 0.5) / percentile(anchor.latency_us, 0.5),
             percentile(session.latency_us, 0.99), session.burst_per_s / anchor.burst_per_s);
}

// Start of an attempt until its Connected event, in microseconds.
double time_to_connected(ovrin::net::ConnectTarget target) {
  // The clock starts before Attempt is built, so the figure includes starting the network thread.
  const auto t0 = Clock::now();
  Attempt attempt(std::move(target));
  // An attempt that ends without Connected records -1, and that value still enters the
  // percentiles.
  const double elapsed = attempt.wait_connected() ? us(Clock::now() - t0) : -1;
  attempt.cancel.fire();
  while (!attempt.channels.events.receiver.senders_gone()) std::this_thread::sleep_for(1ms);
  return elapsed;
}

// Fires the cancel handle once the server has the Hello; microseconds until Disconnected.
double time_to_cancel(const ovrin::testing::FakeServer& server, std::size_t hellos_before) {
  // The server's Hello count accumulates across attempts. The caller passes how many it has
  // already seen, and this waits for one more.
  Attempt attempt(loopback(server.port()));
  (void)server.wait_for("Hello", hellos_before + 1);
  // The clock starts only once the server has the Hello, so only the cancel path is timed and not
  // the connect.
  const auto t0 = Clock::now();
  attempt.cancel.fire();
  for (;;) {
    auto event = attempt.channels.events.receiver.try_recv();
    // Any terminal event stops the clock, not only Disconnected.
    if (event && event->is_terminal()) return us(Clock::now() - t0);
    std::this_thread::yield();
  }
}

void cancel_times() {
  using namespace ovrin::testing;
  // The server stalls after reading Hello, so every handshake hangs until it is cancelled.
  auto server = FakeServer::listen(Script{{step::WaitFor{"Hello"}, step::Stall{}}});
  std::vector<double> times;
  // Attempt i runs after i earlier Hellos, which is exactly the count time_to_cancel waits past.
  for (std::size_t i = 0; i < 20; ++i) times.push_back(time_to_cancel(**server, i));
  fmt::print("cancel during a stalled handshake to Disconnected: median {:.2f} ms, max {:.2f} ms (goal <= 100 ms)\n",
             percentile(times, 0.5) / 1000, percentile(times, 1.0) / 1000);
}

void connect_times() {
  using namespace ovrin::testing;
  // The script completes the handshake and then stalls, so each session stays Connected until it
  // is cancelled.
  auto server = FakeServer::listen(Script{{step::WaitFor{"Hello"}, step::Send{hello_ack(), {}},
                                           step::Send{stream_config(1920, 1080), {}}, step::Stall{}}});
  std::vector<double> tcp;
  for (int i = 0; i < 30; ++i) {
    tcp.push_back(time_to_connected(loopback((*server)->port())));
  }
  fmt::print("start to Connected over TCP: median {:.2f} ms, max {:.2f} ms (goal <= 5 ms)\n",
             percentile(tcp, 0.5) / 1000, percentile(tcp, 1.0) / 1000);

  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory.
  char pattern[] = "/tmp/ovrin-session-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  const std::filesystem::path dir = pattern;
  auto sshd = Sshd::start(dir, {});
  if (!sshd) {
    fmt::print("through sshd: skipped ({})\n", sshd.error());
    return;
  }
  const auto known_hosts = dir / "known_hosts";
  auto args = (*sshd)->client_args(known_hosts);
  // accept-new lets the first ssh record the host key into known_hosts. The timed runs then reuse
  // that key.
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new"});
  std::string ssh_true = "ssh";
  // Each argument is single-quoted for the shell that std::system starts.
  for (const auto& a : args) ssh_true += " '" + a + "'";
  ssh_true += " localhost true";
  (void)std::system(ssh_true.c_str());  // learns the host key
  // The scripted server started through ssh reads these steps; they mirror the TCP Script above.
  std::ofstream(dir / "script.txt") << "wait Hello\nhello-ack\nstream-config\nstall\n";
  std::vector<double> plain;
  std::vector<double> session;
  // Each iteration times the plain ssh and then the session, so both see similar system
  // conditions.
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    (void)std::system(ssh_true.c_str());
    plain.push_back(us(Clock::now() - t0));
    // The target runs FAKE_SERVER_PATH with the script on the far side of ssh. Its client
    // arguments omit accept-new, because the key is already in known_hosts.
    session.push_back(time_to_connected(
        ovrin::transport::SshTarget{"localhost", FAKE_SERVER_PATH, {"--script", (dir / "script.txt").string()},
                                    (*sshd)->client_args(known_hosts)}));
  }
  const double plain_ms = percentile(plain, 0.5) / 1000;
  const double session_ms = percentile(session, 0.5) / 1000;
  fmt::print("through sshd: `ssh localhost true` median {:.1f} ms, start to Connected median {:.1f} ms "
             "(+{:.1f} ms, goal <= +20 ms)\n",
             plain_ms, session_ms, session_ms - plain_ms);
  // Stops sshd before its directory is removed.
  sshd->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes writes to a closed socket return an error instead of ending the
  // process.
  ovrin::net::ignore_sigpipe();
  // The optional first argument is the number of commands per phase; without it, 100,000 are used.
  const std::size_t commands = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  command_latency(commands);
  cancel_times();
  connect_times();
  return 0;
}
