// Connecting: the user's ssh with the remote server as its command, or a development
// server's TCP address.

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-transport/address.hpp>
#include <ovrin-transport/ssh.hpp>

#include "log_targets.hpp"
#include "session.hpp"

namespace ovrin::net {
namespace {

// Awaits made with this return the error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
using Halves = tl::expected<transport::StreamHalves, SessionError>;

// A literal IP address needs no lookup; a parse failure sends hostnames to the resolver instead.
std::optional<tcp::endpoint> numeric_endpoint(const transport::HostPort& hp) {
  std::error_code ec;
  const auto address = asio::ip::make_address(hp.host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, hp.port);
}

// The addresses to try, in the resolver's order.
asio::awaitable<tl::expected<std::vector<tcp::endpoint>, SessionError>> resolve(const std::string& text) {
  const auto hp = transport::split_host_port(text, transport::AddressUse::Connect);
  if (!hp) co_return tl::unexpected(SessionError::transport(hp.error()));
  if (auto endpoint = numeric_endpoint(*hp)) co_return std::vector<tcp::endpoint>{*endpoint};
  // asio runs getaddrinfo on a thread of its own, so this thread's loop keeps going.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                       tcp::resolver::numeric_service, use_tuple);
  if (ec) co_return tl::unexpected(SessionError::io(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  // An empty result list counts as a resolve failure, so connect_tcp always has at least one
  // address to try.
  if (endpoints.empty()) co_return tl::unexpected(SessionError::io_text("could not resolve to any address"));
  co_return endpoints;
}

asio::awaitable<Halves> connect_tcp(const std::string& text) {
  auto endpoints = co_await resolve(text);
  if (!endpoints) co_return tl::unexpected(std::move(endpoints.error()));
  // Each address is tried in order. If every attempt fails, `last` holds the final attempt's
  // error.
  std::error_code last;
  for (const auto& endpoint : *endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec) {
      log_net.debug("connect failed", ovrin::log::kv("addr", endpoint.address().to_string()),
                    ovrin::log::kv("error", ec.message()));
      last = ec;
      continue;
    }
    // Failing to set no-delay ends the connection attempt rather than moving on to the next
    // address.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return tl::unexpected(SessionError::io(ec));
    auto halves = transport::split_tcp(std::move(socket));
    if (!halves) co_return tl::unexpected(SessionError::transport(halves.error()));
    co_return std::move(*halves);
  }
  co_return tl::unexpected(SessionError::io(last));
}

asio::awaitable<SessionOutcome> run_over_ssh(transport::SshTarget target, SessionInputs inputs) {
  auto connection = co_await transport::start_ssh(std::move(target));
  if (!connection) {
    // ssh could not be started: the system's own words ("No such file or directory").
    const auto& error = connection.error();
    // An I/O failure keeps its system error code, and any other failure is wrapped as a transport
    // error.
    co_return tl::unexpected(error.kind() == transport::TransportError::Kind::Io ? SessionError::io(error.io_error())
                                                                                : SessionError::transport(error));
  }
  // The child lives in this frame until the session is over; dropping it kills ssh.
  auto outcome = co_await run_client_session(std::move(connection->read), std::move(connection->write),
                                             std::move(inputs));
  co_return outcome;
}

asio::awaitable<SessionOutcome> run_over_tcp(std::string address, SessionInputs inputs) {
  auto halves = co_await connect_tcp(address);
  if (!halves) co_return tl::unexpected(std::move(halves.error()));
  auto outcome = co_await run_client_session(std::move(halves->read), std::move(halves->write), std::move(inputs));
  co_return outcome;
}

}  // namespace

asio::awaitable<SessionOutcome> connect_and_run(ConnectTarget target, SessionInputs inputs) {
  // This is a plain function that returns the chosen coroutine unawaited; the target and inputs
  // are moved into that coroutine's frame.
  if (auto* ssh = std::get_if<ConnectTarget::Ssh>(&target)) return run_over_ssh(std::move(*ssh), std::move(inputs));
  return run_over_tcp(std::get<ConnectTarget::Tcp>(target).address, std::move(inputs));
}

}  // namespace ovrin::net
