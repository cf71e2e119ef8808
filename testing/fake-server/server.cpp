// The fake server's coroutines: accepting, recording the client's messages and playing
// the script, each connection on the server's own thread.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-proto/describe.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/messages.hpp>

#include "fake-server/fake_server.hpp"

namespace ovrin::testing {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string type_name(const proto::ClientMsg& msg) {
  const std::string text = proto::json_text(msg);
  const auto start = text.find(':') + 2;
  return text.substr(start, text.find('"', start) - start);
}

std::string record_line(const Recorded& recorded) {
  std::string line = proto::json_text(recorded.msg);
  line.pop_back();
  line += ",\"connection\":" + std::to_string(recorded.connection) + ",\"at_ms\":" + std::to_string(recorded.at_ms);
  if (!recorded.payload.empty()) {
    static constexpr char digits[] = "0123456789abcdef";
    line += ",\"payload\":\"";
    for (const auto b : recorded.payload) {
      line.push_back(digits[b >> 4]);
      line.push_back(digits[b & 15]);
    }
    line += "\"";
  }
  line += "}";
  return line;
}

struct FakeConnection;

// What every connection shares: the record, guarded for readers on other threads.
struct Book {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Recorded> records;
  std::vector<bool> closed;  // per connection, index connection - 1
  std::optional<std::ofstream> file;
  std::size_t releases = 0;  // FakeServer::release calls so far
  std::weak_ptr<FakeConnection> current;  // the connection being served (server thread only)

  std::size_t open_connection() {
    std::lock_guard lock(mutex);
    closed.push_back(false);
    changed.notify_all();
    return closed.size();
  }
  void add(Recorded recorded) {
    std::lock_guard lock(mutex);
    if (file) *file << record_line(recorded) << '\n' << std::flush;
    records.push_back(std::move(recorded));
    changed.notify_all();
  }
  void close_connection(std::size_t connection) {
    std::lock_guard lock(mutex);
    closed[connection - 1] = true;
    changed.notify_all();
  }
  [[nodiscard]] std::size_t count(std::size_t connection, std::string_view type) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& r : records) n += r.connection == connection && type_name(r.msg) == type;
    return n;
  }
};

// One connection: the reader records, the script plays; the connection ends when the
// client closes (or the script closes it).
struct FakeConnection {
  FakeConnection(Book& book_, std::size_t number_, transport::ReadHalf read, transport::WriteHalf write_)
      : book(book_), number(number_), reader(std::move(read)), write(std::move(write_)),
        arrived(reader.half().get_executor()), ended(reader.half().get_executor()) {
    arrived.expires_at(asio::steady_timer::time_point::max());
    ended.expires_at(asio::steady_timer::time_point::max());
  }

  Book& book;
  std::size_t number;
  transport::FrameReader reader;
  transport::WriteHalf write;
  asio::steady_timer arrived;  // cancelled on every recorded message
  asio::steady_timer ended;    // cancelled when the client is gone
  bool client_gone = false;
  std::size_t holds_passed = 0;
};

namespace {

asio::awaitable<void> record_messages(std::shared_ptr<FakeConnection> c) {
  for (;;) {
    auto msg = co_await transport::recv_frame<proto::ClientMsg>(c->reader);
    if (!msg) break;
    Recorded recorded{std::move(*msg), {}, c->number, wall_ms()};
    if (c->reader.payload_left > 0) {
      auto payload = co_await transport::read_payload(c->reader, c->reader.payload_left);
      if (!payload) break;
      recorded.payload.assign(payload->begin(), payload->end());
    }
    c->book.add(std::move(recorded));
    c->arrived.cancel();
  }
  c->client_gone = true;
  c->arrived.cancel();
  c->ended.cancel();
}

void shut_write(transport::WriteHalf& write) {
  if (auto* socket = std::get_if<asio::generic::stream_protocol::socket>(&write.stream())) {
    std::error_code ec;
    socket->shutdown(asio::socket_base::shutdown_send, ec);
  }
  write.close();
}

asio::awaitable<void> play(std::shared_ptr<FakeConnection> c, const Script& script) {
  for (const auto& step : script.steps) {
    if (c->client_gone) co_return;
    if (const auto* send = std::get_if<step::Send>(&step)) {
      const std::span<const std::uint8_t> slices[1] = {send->payload};
      auto sent = co_await transport::send_frame(
          c->write, send->msg, send->payload.empty() ? transport::Chunks{} : transport::Chunks(slices));
      if (!sent) co_return;
    } else if (const auto* body = std::get_if<step::SendBody>(&step)) {
      const std::span<const std::uint8_t> slices[1] = {body->payload};
      auto sent = co_await transport::send_frame_body(c->write, body->body, transport::Chunks(slices));
      if (!sent) co_return;
    } else if (const auto* wait = std::get_if<step::WaitFor>(&step)) {
      while (!c->client_gone && c->book.count(c->number, wait->type) < wait->count) {
        c->arrived.expires_at(asio::steady_timer::time_point::max());
        co_await c->arrived.async_wait(use_tuple);
      }
    } else if (const auto* sleep = std::get_if<step::Sleep>(&step)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, sleep->duration);
      co_await timer.async_wait(use_tuple);
    } else if (std::holds_alternative<step::Close>(step)) {
      shut_write(c->write);
      c->reader.half().close();
      co_return;
    } else if (std::holds_alternative<step::HalfClose>(step)) {
      shut_write(c->write);
    } else if (std::holds_alternative<step::CloseRead>(step)) {
      c->reader.half().close();
      // Silent from here on, the stream left open until the server is stopped.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_tuple);
      co_return;
    } else if (std::holds_alternative<step::Stall>(step)) {
      break;
    } else if (std::holds_alternative<step::Hold>(step)) {
      ++c->holds_passed;
      for (;;) {
        {
          std::lock_guard lock(c->book.mutex);
          if (c->book.releases >= c->holds_passed) break;
        }
        if (c->client_gone) co_return;
        c->arrived.expires_at(asio::steady_timer::time_point::max());
        co_await c->arrived.async_wait(use_tuple);
      }
    }
  }
}

// Plays the script while recording; returns when the client has gone.
asio::awaitable<void> serve_connection(Book& book, const Script& script, transport::ReadHalf read,
                                       transport::WriteHalf write) {
  auto c = std::make_shared<FakeConnection>(book, book.open_connection(), std::move(read), std::move(write));
  book.current = c;
  asio::co_spawn(co_await asio::this_coro::executor, record_messages(c), asio::detached);
  co_await play(c, script);
  while (!c->client_gone) co_await c->ended.async_wait(use_tuple);
  book.close_connection(c->number);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Book& book, const Script& script) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto halves = transport::split_tcp(std::move(socket));
    if (!halves) continue;
    co_await serve_connection(book, script, std::move(halves->read), std::move(halves->write));
  }
}

}  // namespace

struct FakeServer::Impl {
  Script script;
  Book book;
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
};

FakeServer::FakeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeServer::~FakeServer() {
  asio::post(impl_->io, [this] { impl_->io.stop(); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

tl::expected<std::unique_ptr<FakeServer>, std::string> FakeServer::listen(Script script, const std::string& address,
                                                                          std::optional<std::filesystem::path> record) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  if (record) {
    impl->book.file.emplace(*record, std::ios::app);
    if (!*impl->book.file) return tl::unexpected("cannot write " + record->string());
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return tl::unexpected("expected HOST:PORT, got " + address);
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) return tl::unexpected("bad address " + address);
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected("cannot listen on " + address + ": " + ec.message());
  auto* raw = impl.get();
  asio::co_spawn(raw->io, accept_loop(raw->acceptor, raw->book, raw->script), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<FakeServer>(new FakeServer(std::move(impl)));
}

std::uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t FakeServer::connections() const {
  std::lock_guard lock(impl_->book.mutex);
  return impl_->book.closed.size();
}

std::vector<Recorded> FakeServer::records() const {
  std::lock_guard lock(impl_->book.mutex);
  return impl_->book.records;
}

std::optional<Recorded> FakeServer::wait_for(std::string_view type, std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->book.mutex);
  std::optional<Recorded> found;
  impl_->book.changed.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->book.records) {
      if (type_name(r.msg) == type && ++n == count) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeServer::release() {
  {
    std::lock_guard lock(impl_->book.mutex);
    ++impl_->book.releases;
  }
  asio::post(impl_->io, [impl = impl_.get()] {
    if (auto c = impl->book.current.lock()) c->arrived.cancel();
  });
}

bool FakeServer::wait_closed(std::size_t connection, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->book.mutex);
  return impl_->book.changed.wait_for(lock, timeout, [&] {
    return connection <= impl_->book.closed.size() && impl_->book.closed[connection - 1];
  });
}

int serve_stdio(const Script& script, const std::optional<std::filesystem::path>& record) {
  Book book;
  if (record) {
    book.file.emplace(*record, std::ios::app);
    if (!*book.file) {
      std::fprintf(stderr, "cannot write %s\n", record->c_str());
      return 1;
    }
  }
  asio::io_context io(1);
  auto halves = transport::stdio_halves(io.get_executor());
  if (!halves) {
    std::fprintf(stderr, "%s\n", halves.error().text().c_str());
    return 1;
  }
  // The halves must be the only holders of the streams, or closing them would not end
  // the client's read.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  asio::co_spawn(io, serve_connection(book, script, std::move(halves->read), std::move(halves->write)),
                 asio::detached);
  io.run();
  return 0;
}

}  // namespace ovrin::testing
