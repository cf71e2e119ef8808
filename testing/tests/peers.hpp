#pragma once
// A client and a target connected through a Relay, with blocking sockets for tests and
// the accuracy program.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "throttle-relay/relay.hpp"

namespace ovrin::testing {

class Peers {
 public:
  Peers(const LinkSettings& down, const LinkSettings& up);
  ~Peers();

  Relay& relay() { return *relay_; }
  asio::ip::tcp::socket& client() { return client_; }
  asio::ip::tcp::socket& server() { return server_; }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<Relay> relay_;
  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket server_;
};

[[nodiscard]] std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed);

// Reads everything until the peer closes.
[[nodiscard]] std::vector<std::uint8_t> read_to_end(asio::ip::tcp::socket& socket);

// Writes 64 KiB blocks until the socket fails (shut it down to stop).
void write_forever(asio::ip::tcp::socket& socket);

// Unblocks a thread stuck in a blocking call on the socket.
void shut_down(asio::ip::tcp::socket& socket);

// Reads for `window` from the first read on and returns the receive rate in bit/s.
[[nodiscard]] double measure_rate(asio::ip::tcp::socket& socket, std::chrono::milliseconds window);
// The same for what `socket` receives over `direction` of `relay`, counting only the time
// the link could send: link time the relay's thread lost to stalls (a loaded machine) is
// left out of the window.
[[nodiscard]] double measure_link_rate(Relay& relay, Direction direction, asio::ip::tcp::socket& socket,
                                       std::chrono::milliseconds window);

// Time from writing one byte on `from` until it is read on `to`.
[[nodiscard]] std::chrono::microseconds one_way(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

}  // namespace ovrin::testing
