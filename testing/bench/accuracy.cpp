// Measures how faithfully the relay emulates a link: delivered rate against the
// configured rate, added delay against the configured delay, and the latency the relay
// adds of its own on an unthrottled link.
//   throttle-relay-accuracy [seconds per rate, default 3]

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "peers.hpp"

using namespace ovrin::testing;
using namespace std::chrono_literals;

namespace {

// Builds LinkSettings setting only rate and delay; every other field keeps its default. In this
// program a rate of 0 is the unthrottled case.
LinkSettings link_of(std::uint64_t rate_bps, std::chrono::microseconds delay = 0us) {
  LinkSettings s;
  s.rate_bps = rate_bps;
  s.delay = delay;
  return s;
}

struct Percentiles {
  double p50_us;
  double p99_us;
};

// Times count ping-pongs of one byte, a to b and back to a, each sample covering the full round
// trip. Needs count above zero, or the indexing below reads an empty vector.
Percentiles round_trips(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t byte = 1;
    asio::write(a, asio::buffer(&byte, 1));
    asio::read(b, asio::buffer(&byte, 1));
    asio::write(b, asio::buffer(&byte, 1));
    asio::read(a, asio::buffer(&byte, 1));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // Nearest-rank picks from the sorted samples: for 2000 samples, p50 is element 1000 and p99 is
  // element 1980.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric, zero or negative argument makes atoi give 0 or less, and max lifts it to 1
  // second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  fmt::print("rate accuracy ({} s per link, sender saturating, measured at the receiver)\n", seconds);
  fmt::print("{:>14} {:>14} {:>9}\n", "link Mbit/s", "got Mbit/s", "error %");
  for (const std::uint64_t rate : {1'000'000ULL, 2'000'000ULL, 5'000'000ULL, 10'000'000ULL, 50'000'000ULL,
                                   200'000'000ULL, 1'000'000'000ULL}) {
    // The first link is throttled at the rate under test and the second runs unlimited. The server
    // writes while the client measures what arrives.
    Peers peers(link_of(rate), link_of(0));
    std::jthread sender([&] { write_forever(peers.server()); });
    const double got = measure_rate(peers.client(), std::chrono::milliseconds(seconds * 1000));
    // The jthread joins when this iteration ends, so the server is shut down first, before the
    // next link is built.
    shut_down(peers.server());
    const double r = static_cast<double>(rate);
    // Signed error in percent, for example 9.8 Mbit/s received on a 10 Mbit/s link gives -2.000.
    fmt::print("{:>14.3f} {:>14.3f} {:>+9.3f}\n", r / 1e6, got / 1e6, (got - r) / r * 100);
  }

  fmt::print("\ndelay accuracy (one byte one way, unthrottled, 20 samples)\n");
  fmt::print("{:>10} {:>12} {:>12}\n", "delay ms", "min ms", "max ms");
  for (const auto delay : {1ms, 20ms, 80ms}) {
    Peers peers(link_of(0, delay), link_of(0));
    // lo starts far above any plausible delay, so the first sample always replaces it.
    double lo = 1e9;
    double hi = 0;
    for (int i = 0; i < 20; ++i) {
      // Each sample sends one byte from server to client; the count is divided by 1000 to print
      // milliseconds.
      const double ms = static_cast<double>(one_way(peers.server(), peers.client()).count()) / 1000.0;
      lo = std::min(lo, ms);
      hi = std::max(hi, ms);
    }
    fmt::print("{:>10} {:>12.3f} {:>12.3f}\n", delay.count(), lo, hi);
  }

  fmt::print("\nlatency the relay adds (1-byte ping-pong, 2000 round trips, no delay)\n");
  fmt::print("{:>22} {:>10} {:>10}\n", "path", "p50 us", "p99 us");
  {
    // Baseline with no relay: two loopback sockets joined directly, so the relay rows below can be
    // read as an added cost.
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket a(ctx);
    asio::ip::tcp::socket b(ctx);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    // Nagle is turned off on both ends so single-byte writes are not held back, which would swamp
    // the timing.
    a.set_option(asio::ip::tcp::no_delay(true));
    b.set_option(asio::ip::tcp::no_delay(true));
    const auto p = round_trips(a, b, 2000);
    fmt::print("{:>22} {:>10.1f} {:>10.1f}\n", "direct loopback", p.p50_us, p.p99_us);
  }
  // The relay measured unthrottled (rate 0) and at 1 Gbit/s, with the same rate in both
  // directions.
  for (const std::uint64_t rate : {0ULL, 1'000'000'000ULL}) {
    Peers peers(link_of(rate), link_of(rate));
    const auto p = round_trips(peers.client(), peers.server(), 2000);
    fmt::print("{:>22} {:>10.1f} {:>10.1f}\n", rate == 0 ? "relay unlimited" : "relay 1 Gbit/s", p.p50_us,
               p.p99_us);
  }
  return 0;
}
