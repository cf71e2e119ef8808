/*
 * Moves clipboard bytes between a window-side ChunkChannel and the network thread's bounded async
 * streams, one pump per direction. Each pump registers a notify that rings a wake on its own
 * executor. It then alternates a non-blocking channel attempt with waiting on that wake, so the
 * window's thread never blocks and the coroutine does not spin.
 */
#include "chunk_pumps.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-transport/unbounded.hpp>

namespace ovrin::net {

namespace {

// Rings `wake` from whichever thread changed the channel; a wake already gone is ignored.
std::function<void()> ring(const std::shared_ptr<transport::ThreadWake>& wake) {
  // Held weakly, so a late ring from the window's thread after the pump has ended touches nothing.
  return [weak = std::weak_ptr<transport::ThreadWake>(wake)] {
    if (auto strong = weak.lock()) (void)strong->try_send(std::error_code{}, true);
  };
}

}  // namespace

asio::awaitable<void> pump_window_chunks(std::shared_ptr<ChunkChannel> from,
                                         async::BoundedSender<clipboard::StreamItem> stream) {
  auto wake = transport::make_thread_wake(co_await asio::this_coro::executor);
  from->set_consumer_notify(ring(wake));
  struct Close {
    ChunkChannel& channel;
    // Runs on any exit, including destruction of a suspended coroutine, so the window's producer
    // then sees consumer_closed.
    ~Close() {
      channel.set_consumer_notify(nullptr);
      channel.close_consumer();
    }
  } close{*from};
  for (;;) {
    if (auto item = from->try_pop()) {
      clipboard::StreamItem next = std::move(*item);
      if (!co_await stream.send(std::move(next))) co_return;
      continue;
    }
    if (from->ended()) {
      // An abandoned producer becomes a broken_pipe error item, so the reader sees truncated data
      // rather than a clean end.
      if (from->abandoned()) {
        // Named: GCC 12 destroys a class prvalue argument inside co_await twice.
        clipboard::StreamItem cut = tl::unexpected(
            clipboard::IoError{std::make_error_code(std::errc::broken_pipe), "clipboard read ended early"});
        (void)co_await stream.send(std::move(cut));
      }
      co_return;
    }
    co_await wake->async_receive(asio::use_awaitable);
  }
}

asio::awaitable<bool> pump_received_chunks(async::BoundedReceiver<transport::Bytes> received,
                                           std::shared_ptr<ChunkChannel> to) {
  auto wake = transport::make_thread_wake(co_await asio::this_coro::executor);
  to->set_producer_notify(ring(wake));
  struct Detach {
    ChunkChannel& channel;
    ~Detach() { channel.set_producer_notify(nullptr); }
  } detach{*to};
  while (auto chunk = co_await received.recv()) {
    ChunkItem item(std::move(*chunk));
    for (;;) {
      // try_push leaves `item` intact unless Sent, so after the wake a Full retry pushes the same
      // chunk.
      const auto pushed = to->try_push(item);
      if (pushed == ChunkChannel::Push::Sent) break;
      if (pushed == ChunkChannel::Push::Closed) co_return false;
      co_await wake->async_receive(asio::use_awaitable);
    }
  }
  // This pump never closes the producer end itself.
  co_return true;
}

}  // namespace ovrin::net
