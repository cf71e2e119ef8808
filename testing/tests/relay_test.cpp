// The relay as tests use it: intact bytes, link rate, delay, run-time changes, closing.
//
// Rate tolerance: the link keeps an exact virtual clock while it is busy, so over a
// window of W seconds the only errors are the window's edges (one segment, about 1 ms)
// and stalls of the relay's thread longer than the 100 ms the link may catch up. The
// relay counts the link time such stalls cost, and the rates below leave it out, so ±5%
// over 0.5-1 s holds on a loaded machine too; the accuracy program reports the real
// error (well under 1%).

#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "peers.hpp"

namespace ovrin::testing {
namespace {

using namespace std::chrono_literals;

LinkSettings link_of(std::uint64_t rate_bps, std::chrono::microseconds delay = 0us,
                     std::optional<std::size_t> queue = std::size_t{8} << 20U) {
  LinkSettings s;
  s.rate_bps = rate_bps;
  s.delay = delay;
  s.queue_limit_bytes = queue;
  return s;
}

struct IntactCase {
  const char* name;
  LinkSettings down;
  LinkSettings up;
};

// By name in test names and messages: the settings' bytes differ between builds.
void PrintTo(const IntactCase& c, std::ostream* out) { *out << c.name; }

class RelayIntact : public ::testing::TestWithParam<IntactCase> {};

// Both directions at once, each ending with a half-close that must reach the other side
// after the last byte.
TEST_P(RelayIntact, BothDirectionsArriveWholeAndInOrder) {
  Peers peers(GetParam().down, GetParam().up);
  const auto upward = pattern(1'500'000, 7);
  const auto downward = pattern(1'200'000, 8);
  std::vector<std::uint8_t> at_server;
  std::vector<std::uint8_t> at_client;
  {
    std::jthread server_reader([&] { at_server = read_to_end(peers.server()); });
    std::jthread client_reader([&] { at_client = read_to_end(peers.client()); });
    std::jthread client_writer([&] {
      asio::write(peers.client(), asio::buffer(upward));
      peers.client().shutdown(asio::ip::tcp::socket::shutdown_send);
    });
    asio::write(peers.server(), asio::buffer(downward));
    peers.server().shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  EXPECT_TRUE(at_server == upward) << "client to target: " << at_server.size() << " bytes";
  EXPECT_TRUE(at_client == downward) << "target to client: " << at_client.size() << " bytes";
  EXPECT_EQ(peers.relay().stats(Direction::Up).bytes_delivered, upward.size());
  EXPECT_EQ(peers.relay().stats(Direction::Down).bytes_delivered, downward.size());
  EXPECT_EQ(peers.relay().stats(Direction::Down).queued_bytes, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Links, RelayIntact,
    ::testing::Values(IntactCase{"Unlimited", link_of(0), link_of(0)},
                      IntactCase{"FastAndDelayed", link_of(400'000'000, 3ms), link_of(200'000'000, 1ms)},
                      IntactCase{"TinyQueues", link_of(60'000'000, 0us, 1500), link_of(0, 0us, 1500)},
                      IntactCase{"UnboundedQueues", link_of(80'000'000, 2ms, std::nullopt),
                                 link_of(80'000'000, 0us, std::nullopt)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A sender far faster than the link gets exactly the link rate, never more.
TEST(RelayRate, OneMegabitLinkDeliversOneMegabit) {
  Peers peers(link_of(1'000'000), link_of(0));
  std::jthread sender([&] { write_forever(peers.server()); });
  const double rate = measure_link_rate(peers.relay(), Direction::Down, peers.client(), 1000ms);
  shut_down(peers.server());
  EXPECT_NEAR(rate, 1e6, 0.05e6);
  // The unread rest waits in the relay's queue: the sender sees queueing, not loss.
  EXPECT_GT(peers.relay().stats(Direction::Down).queued_bytes, 100'000U);
}

TEST(RelayRate, RateChangesTakeEffectWhileRunning) {
  Peers peers(link_of(0), link_of(20'000'000));
  std::jthread sender([&] { write_forever(peers.client()); });
  const double fast = measure_link_rate(peers.relay(), Direction::Up, peers.server(), 500ms);
  peers.relay().set_rate(Direction::Up, 2'000'000);
  const double slow = measure_link_rate(peers.relay(), Direction::Up, peers.server(), 500ms);
  peers.relay().set_link(Direction::Up, link_of(20'000'000));
  const double again = measure_link_rate(peers.relay(), Direction::Up, peers.server(), 500ms);
  shut_down(peers.client());
  EXPECT_NEAR(fast, 20e6, 1e6);
  EXPECT_NEAR(slow, 2e6, 0.1e6);
  EXPECT_NEAR(again, 20e6, 1e6);
  EXPECT_EQ(peers.relay().link(Direction::Up).rate_bps, 20'000'000U);
}

// A burst larger than the queue: the queue fills, the sender is held back, and the
// whole burst still leaves at the link rate with nothing lost.
TEST(RelayRate, BurstLeavesAtTheLinkRateThroughABoundedQueue) {
  Peers peers(link_of(0), link_of(8'000'000, 0us, 100'000));
  const auto burst = pattern(400'000, 3);
  const auto start = std::chrono::steady_clock::now();
  std::jthread sender([&] { asio::write(peers.client(), asio::buffer(burst)); });
  std::vector<std::uint8_t> got(burst.size());
  asio::read(peers.server(), asio::buffer(got));
  const auto took = std::chrono::steady_clock::now() - start - peers.relay().stats(Direction::Up).stalled;
  EXPECT_TRUE(got == burst);
  // 400 kB at 8 Mbit/s is 400 ms of link time, however much of it the queue or the sockets
  // held.
  EXPECT_GE(took, 395ms);
  EXPECT_LT(took, 500ms);
}

// The one-way delays add up to the round trip; each direction has its own.
TEST(RelayDelay, EachDirectionAddsItsOwnDelay) {
  Peers peers(link_of(0, 30ms), link_of(0, 10ms));
  std::vector<std::chrono::microseconds> up;
  std::vector<std::chrono::microseconds> down;
  for (int i = 0; i < 5; ++i) {
    up.push_back(one_way(peers.client(), peers.server()));
    down.push_back(one_way(peers.server(), peers.client()));
  }
  for (std::size_t i = 0; i < up.size(); ++i) {
    EXPECT_GE(up[i], 10ms);
    EXPECT_GE(down[i], 30ms);
  }
  // A timer never fires early, but a loaded machine wakes it late: the upper bounds
  // only tell the delays apart (swapped or summed delays fail them).
  EXPECT_LT(*std::min_element(up.begin(), up.end()), 20ms);
  EXPECT_LT(*std::min_element(down.begin(), down.end()), 40ms);

  peers.relay().set_link(Direction::Down, link_of(0, 0us));
  EXPECT_LT(one_way(peers.server(), peers.client()), 20ms);
}

TEST(RelayClose, ClosingEitherSideClosesTheOther) {
  {
    Peers peers(link_of(1'000'000, 5ms), link_of(0, 5ms));
    peers.client().close();
    asio::error_code ec;
    std::uint8_t byte = 0;
    peers.server().read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  {
    Peers peers(link_of(0, 5ms), link_of(1'000'000, 5ms));
    peers.server().close();
    asio::error_code ec;
    std::uint8_t byte = 0;
    peers.client().read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// A reader that never reads must not keep the relay from stopping, and the next
// connection is served after the first ends.
TEST(RelayClose, StopDropsABlockedConnectionAndJoins) {
  Peers peers(link_of(1'000'000), link_of(0));
  std::jthread sender([&] { write_forever(peers.server()); });
  std::this_thread::sleep_for(50ms);
  peers.relay().stop();
  (void)read_to_end(peers.client());
  shut_down(peers.server());
  EXPECT_EQ(peers.relay().connections(), 1U);
}

TEST(RelayClose, UnreachableTargetClosesTheClient) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor closed(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  RelayOptions options;
  options.target_port = closed.local_endpoint().port();
  closed.close();
  auto relay = Relay::start(options);
  ASSERT_TRUE(relay.has_value()) << relay.error().text();
  for (int i = 0; i < 2; ++i) {
    asio::ip::tcp::socket client(ctx);
    client.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), (*relay)->port()));
    asio::error_code ec;
    std::uint8_t byte = 0;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST(RelayStart, RefusesAddressesItCannotOrMustNotUse) {
  struct Case {
    const char* listen;
    RelayError::Kind kind;
  };
  for (const auto& c : {Case{"192.0.2.1", RelayError::Kind::BadAddress},
                        Case{"0.0.0.0", RelayError::Kind::BadAddress},
                        Case{"no such host.invalid", RelayError::Kind::BadAddress}}) {
    RelayOptions options;
    options.listen_host = c.listen;
    auto relay = Relay::start(options);
    ASSERT_FALSE(relay.has_value()) << c.listen;
    EXPECT_EQ(relay.error().kind, c.kind) << relay.error().text();
  }
  auto first = Relay::start(RelayOptions{});
  ASSERT_TRUE(first.has_value());
  RelayOptions same;
  same.listen_port = (*first)->port();
  auto second = Relay::start(same);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, RelayError::Kind::Listen);
}

}  // namespace
}  // namespace ovrin::testing
