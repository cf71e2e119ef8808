// The runtime and the two ways to a client. Coroutines of the
// start-up live here; the session's own are in session.cpp.

#include "serve.hpp"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-transport/stream.hpp>

#include "listen_address.hpp"
#include "log_targets.hpp"
#include "session/session.hpp"
#include "shutdown.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Failure io_failure(const std::error_code& ec) { return Failure(ec.message()); }

asio::io_context* g_runtime = nullptr;

asio::awaitable<tl::expected<void, Failure>> finish(tl::expected<void, Failure> result) {
  if (!result) log_server.error("session ended with error", kv("error", result.error().message()));
  co_return result;
}

asio::awaitable<tl::expected<void, Failure>> serve_stdio(SessionOptions options, EncoderSources encoders) {
  auto executor = co_await asio::this_coro::executor;
  auto halves = transport::stdio_halves(executor);
  if (!halves) co_return tl::unexpected(Failure::caused_by(halves.error()).context("open standard input and output"));
  auto shutdown = ShutdownSignal::create(executor);
  if (!shutdown) co_return tl::unexpected(io_failure(shutdown.error()).context("listen for SIGTERM and SIGINT"));
  auto result = co_await run_session(std::move(options), std::move(halves->read), std::move(halves->write),
                                     *shutdown, std::move(encoders));
  co_return co_await finish(std::move(result));
}

asio::awaitable<tl::expected<void, Failure>> serve_listen(SessionOptions options, std::string listen,
                                                          bool allow_remote, EncoderSources encoders) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = resolve_listen_address(listen);
  if (!endpoints) co_return tl::unexpected(std::move(endpoints.error()));
  if (auto checked = check_listen_addresses(*endpoints, allow_remote); !checked) {
    co_return tl::unexpected(std::move(checked.error()));
  }

  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec;
  for (const auto& endpoint : *endpoints) {
    asio::ip::tcp::acceptor attempt(executor);
    attempt.open(endpoint.protocol(), ec);
    if (!ec) attempt.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) attempt.bind(endpoint, ec);
    if (!ec) attempt.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    acceptor = std::move(attempt);
    break;
  }
  if (!acceptor.is_open()) co_return tl::unexpected(io_failure(ec).context("bind " + listen));

  // `local` names the bound port, which differs from the text when it asked for port 0.
  const auto local = acceptor.local_endpoint(ec);
  log_server.info("listening (dev mode, no auth)", kv("addr", listen),
                  kv("local", fmt::format("{}:{}", local.address().to_string(), local.port())));

  auto [accept_error, socket] = co_await acceptor.async_accept(use_tuple);
  if (accept_error) co_return tl::unexpected(io_failure(accept_error));
  const auto peer = socket.remote_endpoint(ec);
  log_server.info("client connected", kv("peer", fmt::format("{}:{}", peer.address().to_string(), peer.port())));
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return tl::unexpected(io_failure(ec));
  auto halves = transport::split_tcp(std::move(socket));
  if (!halves) co_return tl::unexpected(Failure::caused_by(halves.error()));

  auto shutdown = ShutdownSignal::create(executor);
  if (!shutdown) co_return tl::unexpected(io_failure(shutdown.error()).context("listen for SIGTERM and SIGINT"));
  // The listener stays open, unaccepted, while the one session runs; a second client
  // waits in the backlog and is dropped when the server exits.
  auto result = co_await run_session(std::move(options), std::move(halves->read), std::move(halves->write),
                                     *shutdown, std::move(encoders));
  co_return co_await finish(std::move(result));
}

}  // namespace

tl::expected<void, Failure> run_server(SessionOptions options, std::optional<std::string> listen,
                                       bool allow_remote, EncoderSources encoders) {
  // The runtime is deliberately never destroyed: a read still waiting on a client must not
  // hold the process. `g_runtime` keeps it reachable until the exit, so leak checkers do
  // not take it for a leak.
  auto* io = new asio::io_context(1);
  g_runtime = io;
  std::optional<tl::expected<void, Failure>> result;
  std::exception_ptr crashed;
  auto done = [&](std::exception_ptr e, tl::expected<void, Failure> r) {
    crashed = e;
    result = std::move(r);
    io->stop();
  };
  if (listen) {
    asio::co_spawn(*io, serve_listen(std::move(options), std::move(*listen), allow_remote, std::move(encoders)),
                   done);
  } else {
    asio::co_spawn(*io, serve_stdio(std::move(options), std::move(encoders)), done);
  }
  io->run();
  if (crashed) std::rethrow_exception(crashed);
  return std::move(*result);
}

}  // namespace ovrin::server
