#pragma once
// A test client of the wire protocol and a runner for the ovrin-server program. Every
// call is synchronous (each runs its own small event loop), so tests read top to bottom.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <tl/expected.hpp>

namespace ovrin::server::testing {

using namespace std::chrono_literals;

// How long a test waits for what is due (a message, the connection's close, the server's
// exit): a safety net only, generous enough for a sanitizer build on a loaded machine,
// whose exit alone can take seconds there.
inline constexpr std::chrono::milliseconds kDueLimit = 20s;

// The program under test (set by the build).
[[nodiscard]] std::string server_path();

struct Received {
  proto::ServerMsg message;
  std::vector<std::uint8_t> payload;
};

// A running ovrin-server: standard input and output are pipes to the test, standard
// error goes to `log`. Stopped by process id (SIGKILL) when still running at the end.
class ServerProcess {
 public:
  // `stdout_to`: standard output goes to this file (or terminal) instead of the pipe.
  // `program`: the server program to run, the real one unless a test needs a variant.
  [[nodiscard]] static tl::expected<ServerProcess, std::string> start(
      const std::vector<std::string>& args, const std::filesystem::path& log,
      const std::optional<std::filesystem::path>& stdout_to = std::nullopt, const std::string& program = server_path());
  ServerProcess(ServerProcess&&) noexcept;
  ServerProcess& operator=(ServerProcess&&) noexcept;
  ~ServerProcess();

  [[nodiscard]] pid_t pid() const;
  // The exit code, or nothing while it runs past `timeout` (or when killed by a signal:
  // then -signal).
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = kDueLimit);
  void signal(int signal_number) const;
  // Whether the process has its own handler for the signal, waiting up to `timeout` for it
  // to install one.
  [[nodiscard]] bool catches(int signal_number, std::chrono::milliseconds timeout = 30s) const;
  // The port named by the "listening" log line (`local=`), waiting up to 30 s.
  [[nodiscard]] std::optional<std::uint16_t> listen_port() const;
  [[nodiscard]] std::string log() const;
  // What a process that has not exited is doing, for a failure message: the program it
  // runs (still the shell before it became the server) and, per thread, its state, where
  // it sleeps, and how long it ran and waited to run.
  [[nodiscard]] std::string describe_state() const;

  struct Impl;

 private:
  explicit ServerProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Client;
};

class Client {
 public:
  // Talks to a server's standard input and output (the process keeps running on its own).
  [[nodiscard]] static Client over_stdio(ServerProcess& server);
  [[nodiscard]] static tl::expected<Client, std::string> connect_tcp(std::uint16_t port);
  // ssh -p PORT ... localhost SERVER --stdio ARGS through the transport's ssh launch.
  [[nodiscard]] static tl::expected<Client, std::string> over_ssh(const std::string& destination,
                                                                  std::vector<std::string> ssh_args,
                                                                  const std::string& server,
                                                                  std::vector<std::string> server_args);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  bool send(const proto::ClientMsg& message, std::span<const std::uint8_t> payload = {});
  // A frame with an arbitrary CBOR body (for message kinds no build knows).
  bool send_body(std::span<const std::uint8_t> body);
  // The next message, or nothing on time-out, close or error (see last_error()).
  [[nodiscard]] std::optional<Received> recv(std::chrono::milliseconds timeout = kDueLimit);
  // The next message of type T, skipping others; nothing on time-out or end.
  template <class T>
  [[nodiscard]] std::optional<T> recv_until(std::chrono::milliseconds timeout = kDueLimit,
                                            std::vector<std::uint8_t>* payload = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!got) return std::nullopt;
      if (auto* m = std::get_if<T>(&got->message)) {
        if (payload) *payload = std::move(got->payload);
        return *m;
      }
    }
    return std::nullopt;
  }
  // True when the server closed the connection within `timeout` (messages before it are
  // skipped).
  [[nodiscard]] bool closed_within(std::chrono::milliseconds timeout = kDueLimit);
  // Drops the connection at once (both directions).
  void drop();
  // Closes only the reading half, as a client whose reader died while it goes on sending:
  // the server's writes to a pipe fail at once, while what the client sends still arrives.
  void close_read_side();
  // Drops a TCP connection with a reset once everything sent has reached the server, as a
  // client whose machine vanished: the server's next write to it fails at once, while what
  // the client sent before is still read.
  void reset();
  [[nodiscard]] const std::string& last_error() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class ClipboardPeer;
};

// The server listening on a loopback port of its choice (standard error to `log`) and a
// client connected to it.
struct ListeningServer {
  ServerProcess server;
  Client client;
};
[[nodiscard]] tl::expected<ListeningServer, std::string> start_listening(std::vector<std::string> server_args,
                                                                         const std::filesystem::path& log,
                                                                         const std::string& program = server_path());

// How a test's client reaches the server: a loopback port the server listens on, or the
// server's standard input and output (--stdio, as through ssh).
enum class Link : std::uint8_t { Tcp, Stdio };
// The server and a client connected to it over `link`.
[[nodiscard]] tl::expected<ListeningServer, std::string> start_server(Link link, std::vector<std::string> server_args,
                                                                      const std::filesystem::path& log,
                                                                      const std::string& program = server_path());

// A Hello that passes every check: H264, both 4:2:0 chroma modes, 3840x2160.
[[nodiscard]] proto::ClientMsg::Hello good_hello(std::vector<proto::ChromaMode> chroma = {
                                                     proto::ChromaMode::Dual420, proto::ChromaMode::Single420});

}  // namespace ovrin::server::testing
