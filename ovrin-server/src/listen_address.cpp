/*
 * Splits the listen text into host and port, resolves it into TCP endpoints, and refuses any
 * non-loopback endpoint unless remote listening is allowed. resolve_listen_address makes its own
 * io_context for a blocking resolve, so it does not need the server's runtime.
 */
#include "listen_address.hpp"

#include <string>

#include <ovrin-transport/address.hpp>

namespace ovrin::server {

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

tl::expected<std::vector<asio::ip::tcp::endpoint>, Failure> resolve_listen_address(std::string_view text) {
  const auto host_port = transport::split_host_port(text, transport::AddressUse::Listen);
  if (!host_port) return tl::unexpected(Failure::caused_by(host_port.error()));

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  const auto results = resolver.resolve(host_port->host, std::to_string(host_port->port),
                                        asio::ip::resolver_base::numeric_service, ec);
  if (ec) return tl::unexpected(Failure(ec.message()));

  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return tl::unexpected(Failure("listen address resolved to no addresses"));
  return endpoints;
}

tl::expected<void, Failure> check_listen_addresses(const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                                   bool allow_remote) {
  if (allow_remote) return {};
  for (const auto& endpoint : endpoints) {
    if (!is_loopback_address(endpoint.address())) {
      return tl::unexpected(Failure(
          "unauthenticated --listen requires a loopback address; use --allow-remote to expose the desktop to the "
          "network"));
    }
  }
  return {};
}

}  // namespace ovrin::server
