// The relay's event loop: an accept loop and, per connection, a reader, a link
// serialiser and a writer for each direction, all coroutines on the relay's thread.

#include "throttle-relay/relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <ovrin-log/log.hpp>

namespace ovrin::testing {
namespace {

inline const ovrin::log::Target log_relay{"throttle_relay"};

using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// The serialiser hands the link about a millisecond of data at a time, so a rate change
// takes effect within a millisecond and the output is smooth at low rates.
constexpr std::uint64_t kSegmentsPerSecond = 1000;
// After a stall of the relay's thread (a loaded machine) the link sends this much late
// data back to back so the long-run rate stays exact; longer stalls are lost time.
constexpr auto kMaxCatchUp = std::chrono::milliseconds(100);

// One direction's settings and counters, written by any thread.
struct SharedLink {
  std::atomic<std::uint64_t> rate_bps{0};
  std::atomic<std::int64_t> delay_us{0};
  std::atomic<std::uint64_t> queue_limit{kUnbounded};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::int64_t> stalled_ns{0};

  void store(const LinkSettings& s) {
    rate_bps.store(s.rate_bps);
    delay_us.store(std::max<std::int64_t>(s.delay.count(), 0));
    queue_limit.store(s.queue_limit_bytes ? std::max<std::uint64_t>(*s.queue_limit_bytes, 1)
                                          : kUnbounded);
  }
  [[nodiscard]] LinkSettings load() const {
    LinkSettings s;
    s.rate_bps = rate_bps.load();
    s.delay = std::chrono::microseconds(delay_us.load());
    const auto limit = queue_limit.load();
    s.queue_limit_bytes =
        limit == kUnbounded ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(limit));
    return s;
  }
};

// A timer used as a wake-up signal: waiters loop on their condition, notify() cancels.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  awaitable<void> wait() {
    timer_.expires_at(Clock::time_point::max());
    co_await timer_.async_wait(nothrow);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One direction of one connection. Bytes sit in `chunks` from the moment they are read
// until they are written; the serialiser only decides when each byte may leave, as a
// list of marks "everything up to `upto` may be written at `deliver_at`".
struct Pipe {
  Pipe(const asio::any_io_executor& ex, SharedLink& shared)
      : link(shared), room(ex), data(ex), due(ex), pace(ex), deliver(ex) {}

  struct Mark {
    Clock::time_point deliver_at;
    std::uint64_t upto;
  };

  SharedLink& link;
  // Each chunk reserves kChunkBytes once and is never grown past it, so the buffers a
  // pending write points into stay put while the reader appends.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t head_offset = 0;
  std::uint64_t read_total = 0;
  std::uint64_t serialized_total = 0;
  std::uint64_t written_total = 0;
  std::deque<Mark> marks;
  Clock::time_point link_free_at{};
  bool source_done = false;
  bool serial_done = false;
  std::array<std::uint8_t, kChunkBytes> scratch{};

  Signal room;  // reader waits for queue space
  Signal data;  // serialiser waits for bytes
  Signal due;   // writer waits for marks
  asio::steady_timer pace;
  asio::steady_timer deliver;

  [[nodiscard]] std::uint64_t waiting() const { return read_total - serialized_total; }

  void append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (chunks.empty() || chunks.back().size() == kChunkBytes) {
        chunks.emplace_back().reserve(kChunkBytes);
      }
      auto& back = chunks.back();
      const auto n = std::min(bytes.size(), kChunkBytes - back.size());
      back.insert(back.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    }
  }

  [[nodiscard]] std::vector<asio::const_buffer> buffers(std::uint64_t count) const {
    std::vector<asio::const_buffer> out;
    std::size_t offset = head_offset;
    for (const auto& chunk : chunks) {
      if (count == 0) break;
      const auto n = std::min<std::uint64_t>(count, chunk.size() - offset);
      out.emplace_back(chunk.data() + offset, static_cast<std::size_t>(n));
      count -= n;
      offset = 0;
    }
    return out;
  }

  void consume(std::uint64_t count) {
    while (count > 0) {
      const auto n = std::min<std::uint64_t>(count, chunks.front().size() - head_offset);
      head_offset += static_cast<std::size_t>(n);
      count -= n;
      if (head_offset == chunks.front().size() && (chunks.size() > 1 || head_offset == kChunkBytes)) {
        chunks.pop_front();
        head_offset = 0;
      }
    }
  }

  void wake_all() {
    room.notify();
    data.notify();
    due.notify();
    pace.cancel();
    deliver.cancel();
  }
};

struct Session {
  Session(tcp::socket c, tcp::socket t, SharedLink& down_link, SharedLink& up_link)
      : client(std::move(c)),
        target(std::move(t)),
        down(client.get_executor(), down_link),
        up(client.get_executor(), up_link) {}

  tcp::socket client;
  tcp::socket target;
  Pipe down;
  Pipe up;
  bool aborted = false;

  void abort() {
    if (aborted) return;
    aborted = true;
    asio::error_code ignored;
    client.close(ignored);
    target.close(ignored);
    down.wake_all();
    up.wake_all();
  }

  awaitable<void> read_side(tcp::socket& from, Pipe& p) {
    for (;;) {
      while (!aborted && p.waiting() >= p.link.queue_limit.load()) co_await p.room.wait();
      if (aborted) co_return;
      const auto room = p.link.queue_limit.load() - p.waiting();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunkBytes));
      auto [ec, n] = co_await from.async_read_some(asio::buffer(p.scratch.data(), want), nothrow);
      if (aborted) co_return;
      if (ec) {
        if (ec == asio::error::eof) {
          p.source_done = true;
          p.data.notify();
        } else {
          log_relay.debug("read failed, dropping the connection", ovrin::log::kv("error", ec.message()));
          abort();
        }
        co_return;
      }
      p.append(std::span<const std::uint8_t>(p.scratch.data(), n));
      p.read_total += n;
      p.link.received.fetch_add(n);
      p.link.queued.fetch_add(n);
      p.data.notify();
    }
  }

  awaitable<void> serialize(Pipe& p) {
    // True while the link has been sending without a gap since link_free_at: the next
    // segment then starts exactly where the previous one ended, so a late timer costs
    // no throughput.
    bool busy = false;
    for (;;) {
      while (!aborted && p.waiting() == 0) {
        if (p.source_done) {
          p.serial_done = true;
          p.due.notify();
          co_return;
        }
        busy = false;
        co_await p.data.wait();
      }
      if (aborted) co_return;
      const auto now = Clock::now();
      const auto rate = p.link.rate_bps.load();
      const auto delay = std::chrono::microseconds(p.link.delay_us.load());
      std::uint64_t segment = p.waiting();
      Clock::time_point end = now;
      if (rate != 0) {
        segment = std::min(segment, std::clamp<std::uint64_t>(rate / 8 / kSegmentsPerSecond, 1, kChunkBytes));
        const auto catch_up_from = now - kMaxCatchUp;
        if (busy && p.link_free_at < catch_up_from) {
          p.link.stalled_ns.fetch_add(std::chrono::nanoseconds(catch_up_from - p.link_free_at).count());
        }
        const auto start = busy ? std::max(p.link_free_at, catch_up_from) : std::max(p.link_free_at, now);
        const auto ns = segment * 8 * 1'000'000'000ULL / rate;
        end = start + std::chrono::nanoseconds(ns);
        p.link_free_at = end;
      }
      p.serialized_total += segment;
      p.link.queued.fetch_sub(segment);
      p.marks.push_back({end + delay, p.serialized_total});
      p.due.notify();
      p.room.notify();
      if (rate != 0) {
        busy = true;
        if (end > Clock::now()) {
          p.pace.expires_at(end);
          co_await p.pace.async_wait(nothrow);
        }
      }
    }
  }

  awaitable<void> write_side(tcp::socket& to, Pipe& p) {
    for (;;) {
      while (!aborted && p.marks.empty()) {
        if (p.serial_done) {
          asio::error_code ignored;
          to.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
        co_await p.due.wait();
      }
      if (aborted) co_return;
      if (const auto at = p.marks.front().deliver_at; at > Clock::now()) {
        p.deliver.expires_at(at);
        co_await p.deliver.async_wait(nothrow);
        if (aborted) co_return;
      }
      const auto now = Clock::now();
      std::uint64_t upto = p.written_total;
      while (!p.marks.empty() && p.marks.front().deliver_at <= now) {
        upto = p.marks.front().upto;
        p.marks.pop_front();
      }
      if (upto == p.written_total) continue;
      auto [ec, n] = co_await asio::async_write(to, p.buffers(upto - p.written_total), nothrow);
      if (aborted) co_return;
      if (ec) {
        log_relay.debug("write failed, dropping the connection", ovrin::log::kv("error", ec.message()));
        abort();
        co_return;
      }
      p.consume(n);
      p.written_total += n;
      p.link.delivered.fetch_add(n);
    }
  }

  awaitable<void> run() {
    co_await (read_side(client, up) && serialize(up) && write_side(target, up) &&
              read_side(target, down) && serialize(down) && write_side(client, down));
    // Bytes a peer had queued but the relay never serialised leave the counter with it.
    down.link.queued.fetch_sub(down.waiting());
    up.link.queued.fetch_sub(up.waiting());
  }
};

}  // namespace

struct Relay::Impl {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  tcp::endpoint target;
  SharedLink down;
  SharedLink up;
  std::atomic<std::uint64_t> accepted{0};
  std::uint16_t port = 0;
  std::shared_ptr<Session> current;  // touched on the relay's thread only
  bool closing = false;              // likewise
  std::thread thread;

  SharedLink& link(Direction d) { return d == Direction::Down ? down : up; }
  [[nodiscard]] const SharedLink& link(Direction d) const { return d == Direction::Down ? down : up; }

  awaitable<void> accept_loop() {
    while (!closing) {
      auto [ec, client] = co_await acceptor.async_accept(nothrow);
      if (closing) co_return;
      if (ec) {
        log_relay.warn("accept failed", ovrin::log::kv("error", ec.message()));
        continue;
      }
      accepted.fetch_add(1);
      tcp::socket to_target(ctx);
      auto [cec] = co_await to_target.async_connect(target, nothrow);
      if (closing) co_return;
      if (cec) {
        // Closing the client at once tells it the far side is not there.
        log_relay.warn("target unreachable", ovrin::log::kv("error", cec.message()));
        continue;
      }
      asio::error_code ignored;
      client.set_option(tcp::no_delay(true), ignored);
      to_target.set_option(tcp::no_delay(true), ignored);
      log_relay.debug("relaying a connection");
      current = std::make_shared<Session>(std::move(client), std::move(to_target), down, up);
      const auto session = current;
      co_await session->run();
      current.reset();
      log_relay.debug("connection ended");
    }
  }
};

std::string RelayError::text() const {
  switch (kind) {
    case Kind::BadAddress:
      return "bad relay address: " + detail;
    case Kind::Listen:
      return "cannot listen: " + detail;
  }
  return detail;
}

namespace {

Result<asio::ip::address> resolve(const std::string& host) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    return tl::unexpected(RelayError{RelayError::Kind::BadAddress, host + ": " + ec.message()});
  }
  return results.begin()->endpoint().address();
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::start(const RelayOptions& options) {
  auto listen = resolve(options.listen_host);
  if (!listen) return tl::unexpected(listen.error());
  // Anyone who reaches the listener reaches the target unauthenticated.
  if (!listen->is_loopback()) {
    return tl::unexpected(RelayError{RelayError::Kind::BadAddress,
                                     options.listen_host + " is not a loopback address"});
  }
  auto target = resolve(options.target_host);
  if (!target) return tl::unexpected(target.error());

  auto impl = std::make_unique<Impl>();
  impl->target = tcp::endpoint(*target, options.target_port);
  impl->down.store(options.down);
  impl->up.store(options.up);
  asio::error_code ec;
  const tcp::endpoint endpoint(*listen, options.listen_port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return tl::unexpected(RelayError{RelayError::Kind::Listen,
                                     options.listen_host + ":" + std::to_string(options.listen_port) +
                                         ": " + ec.message()});
  }
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->ctx, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([ctx = &impl->ctx] { ctx->run(); });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() { stop(); }

std::uint16_t Relay::port() const { return impl_->port; }

void Relay::set_link(Direction direction, const LinkSettings& settings) {
  impl_->link(direction).store(settings);
  // A larger queue limit must reach a reader that is waiting for room.
  asio::post(impl_->ctx, [impl = impl_.get(), direction] {
    if (!impl->current) return;
    (direction == Direction::Down ? impl->current->down : impl->current->up).room.notify();
  });
}

void Relay::set_rate(Direction direction, std::uint64_t rate_bps) {
  impl_->link(direction).rate_bps.store(rate_bps);
}

LinkSettings Relay::link(Direction direction) const { return impl_->link(direction).load(); }

DirectionStats Relay::stats(Direction direction) const {
  const auto& l = impl_->link(direction);
  return DirectionStats{l.received.load(), l.delivered.load(), l.queued.load(),
                        std::chrono::nanoseconds(l.stalled_ns.load())};
}

std::uint64_t Relay::connections() const { return impl_->accepted.load(); }

void Relay::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->ctx, [impl = impl_.get()] {
    impl->closing = true;
    asio::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->current) impl->current->abort();
  });
  impl_->thread.join();
}

}  // namespace ovrin::testing
