// The select helper and the unbounded channel.

#include <chrono>
#include <thread>
#include <vector>

#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "ovrin-transport/select.hpp"
#include "ovrin-transport/unbounded.hpp"
#include "test_support.hpp"

namespace ovrin::transport {
namespace {

using namespace std::chrono_literals;
using testing::run;

constexpr auto deferred = asio::experimental::deferred;

// Posted operations complete in the order they were started, so with two of them the
// branch started first wins.
TEST(Select, StartsAtTheGivenBranchAndRandomisesOtherwise) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    for (std::size_t first : {0u, 1u, 2u, 3u}) {
      auto r = co_await select_from(first, asio::post(io, deferred), asio::post(io, deferred));
      EXPECT_EQ(r.index(), first % 2);
    }
    int wins[3] = {0, 0, 0};
    for (int i = 0; i < 300; ++i) {
      auto r = co_await select(asio::post(io, deferred), asio::post(io, deferred), asio::post(io, deferred));
      ++wins[r.index()];
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    EXPECT_GT(wins[2], 0);
  }());
}

TEST(Select, FirstToCompleteWinsAndTheOthersAreCancelled) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer slow(io, 10s);
    asio::steady_timer fast(io, 5ms);
    auto value = [&]() -> asio::awaitable<int> {
      asio::steady_timer t(io, 20s);
      co_await t.async_wait(asio::use_awaitable);
      co_return 1;
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await select(slow.async_wait(deferred), value(), fast.async_wait(deferred));
    EXPECT_EQ(r.index(), 2u);
    EXPECT_FALSE(std::get<0>(std::get<2>(r)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    auto quick = [&]() -> asio::awaitable<int> { co_return 42; };
    auto r2 = co_await select(slow.async_wait(deferred), quick());
    EXPECT_EQ(r2.index(), 1u);
    EXPECT_EQ(std::get<1>(std::get<1>(r2)), 42);
  }());
}

TEST(UnboundedChannel, DeliversInOrderAcrossThreadsThenEnds) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  run(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }());
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto channel = make_unbounded_channel<std::string>(io.get_executor());
  auto tx2 = channel.sender;
  EXPECT_TRUE(tx2.send("a"));
  EXPECT_EQ(channel.receiver.try_recv(), "a");
  EXPECT_EQ(channel.receiver.try_recv(), std::nullopt);
  { auto gone = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender.send("b"));
  EXPECT_TRUE(tx2.is_closed());
}

// A weak sender neither keeps the channel open nor sends once its senders are gone.
TEST(UnboundedChannel, AWeakSenderSendsOnlyWhileAStrongOneLives) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  const auto weak = channel.sender.downgrade();
  {
    auto strong = weak.lock();
    ASSERT_TRUE(strong);
    EXPECT_TRUE(strong->send(1));
  }
  EXPECT_FALSE(channel.receiver.senders_gone()) << "a weak sender's upgrade released the last sender";
  { auto gone = std::move(channel.sender); }
  EXPECT_TRUE(channel.receiver.senders_gone());
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ(channel.receiver.try_recv(), 1);
}

// A window keeps its command senders after the network thread and its runtime are gone:
// sending, copying and dropping them then must not touch that runtime's channel.
TEST(UnboundedChannel, SendersOutliveTheReceiversRuntime) {
  auto channel = make_unbounded_channel<int>();
  auto copy = channel.sender;
  {
    asio::io_context io;
    auto rx = std::move(channel.receiver);
    EXPECT_TRUE(channel.sender.send(1));
    run(io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await rx.recv(), 1); }());
  }
  EXPECT_FALSE(channel.sender.send(2));
  { auto dropped = std::move(copy); }
  { auto last = std::move(channel.sender); }
}

// Receives given up on never take an item. Each round starts a receive on an empty channel
// and, in the same select, a branch that sends the next item and ends at once: the receive
// is woken by the item just as it is abandoned (a branch cancelled before it started sends
// nothing). A first receive abandoned on a channel that stays empty makes sure the
// abandoning path runs whatever the order of completions.
TEST(UnboundedChannel, AbandonedReceivesLoseNothing) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  std::vector<int> got;
  int sent = 0;
  int abandoned = 0;
  run(io, [&]() -> asio::awaitable<void> {
    auto idle = co_await select_from(0, rx.recv(), asio::post(io, deferred));
    CO_ASSERT_TRUE(idle.index() == 1);
    ++abandoned;
    auto send_next = [&]() -> asio::awaitable<void> {
      tx.send(sent++);
      co_return;
    };
    while (sent < 300) {
      auto r = co_await select_from(0, rx.recv(), send_next());
      if (r.index() == 1) {
        ++abandoned;
        continue;
      }
      auto& [error, item] = std::get<0>(r);
      CO_ASSERT_TRUE(!error && item);
      got.push_back(*item);
    }
    // What the abandoned receives left is still queued, in order.
    while (auto rest = rx.try_recv()) got.push_back(*rest);
  }());
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_GT(abandoned, 1) << "no receive was abandoned as its item arrived";
}

}  // namespace
}  // namespace ovrin::transport
