/*
 * Test helpers for a throttled link: Peers joins a client socket to a server socket through a
 * Relay on loopback. The free functions generate reproducible data, drain or flood a socket, and
 * measure throughput and one-way delay across it.
 */
#include "peers.hpp"

#include <array>
#include <functional>
#include <random>
#include <stdexcept>

#include <sys/socket.h>

namespace ovrin::testing {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The acceptor listens on an ephemeral port before the relay starts, so the relay has a target.
// accept then waits until the relay connects onward for the client.
Peers::Peers(const LinkSettings& down, const LinkSettings& up)
    : acceptor_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), client_(ctx_), server_(ctx_) {
  RelayOptions options;
  options.target_port = acceptor_.local_endpoint().port();
  options.down = down;
  options.up = up;
  auto relay = Relay::start(options);
  if (!relay) throw std::runtime_error(relay.error().text());
  relay_ = std::move(*relay);
  client_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay_->port()));
  acceptor_.accept(server_);
  // Disabling Nagle lets small writes, such as one_way's single byte, leave at once.
  client_.set_option(tcp::no_delay(true));
  server_.set_option(tcp::no_delay(true));
}

// relay_ is always set here, since the constructor throws when the relay fails to start.
Peers::~Peers() { relay_->stop(); }

// The same size and seed always give the same bytes, so a receiver can regenerate the data to
// compare; each byte is the low 8 bits of one draw.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Reads until any error, EOF included, keeps the bytes from that last read, and discards the
// error.
std::vector<std::uint8_t> read_to_end(tcp::socket& socket) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    asio::error_code ec;
    const auto n = socket.read_some(asio::buffer(buf), ec);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) return out;
  }
}

// Repeats one 64 KiB block until a write fails, for example when the peer shuts down.
void write_forever(tcp::socket& socket) {
  const auto block = pattern(65536, 1);
  asio::error_code ec;
  while (!ec) asio::write(socket, asio::buffer(block), ec);
}

// Shuts down both directions without closing the socket, which ends blocked reads and writes at
// the other end.
void shut_down(tcp::socket& socket) { ::shutdown(socket.native_handle(), SHUT_RDWR); }

namespace {

// The receive rate over `window` from the first read on, less the time `lost` (a running
// total) grew by meanwhile.
double rate_over(tcp::socket& socket, std::chrono::milliseconds window,
                 const std::function<Clock::duration()>& lost) {
  std::array<std::uint8_t, 65536> buf{};
  socket.read_some(asio::buffer(buf));
  const auto lost_before = lost();
  const auto start = Clock::now();
  auto last = start;
  std::uint64_t bytes = 0;
  while (last - start < window) {
    bytes += socket.read_some(asio::buffer(buf));
    last = Clock::now();
  }
  const auto counted = (last - start) - (lost() - lost_before);
  return static_cast<double>(bytes) * 8.0 / std::chrono::duration<double>(counted).count();
}

}  // namespace

double measure_rate(tcp::socket& socket, std::chrono::milliseconds window) {
  return rate_over(socket, window, [] { return Clock::duration::zero(); });
}

double measure_link_rate(Relay& relay, Direction direction, tcp::socket& socket, std::chrono::milliseconds window) {
  // Time the relay spent stalled in this direction does not count toward the rate.
  return rate_over(socket, window, [&] { return relay.stats(direction).stalled; });
}

// The same byte serves as the read buffer. The result includes the relay's delay and the time to
// hand the byte across.
std::chrono::microseconds one_way(tcp::socket& from, tcp::socket& to) {
  std::uint8_t byte = 42;
  const auto start = Clock::now();
  asio::write(from, asio::buffer(&byte, 1));
  asio::read(to, asio::buffer(&byte, 1));
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

}  // namespace ovrin::testing
