#include "listen_address.hpp"

#include <string>

namespace ovrin::server {

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

tl::expected<std::vector<asio::ip::tcp::endpoint>, Failure> resolve_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(Failure("invalid socket address: " + std::string(text)));
  }
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) {
    return tl::unexpected(Failure("invalid socket address: " + std::string(text)));
  }

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  const auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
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
