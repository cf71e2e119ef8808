#pragma once
// Resolving and vetting the development listener's address. The listener has no
// authentication, so only loopback addresses are allowed unless the user opts out.

#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"

namespace ovrin::server {

// 127.0.0.0/8 or ::1 exactly. An IPv4-mapped address such as ::ffff:127.0.0.1 is not
// loopback: the kernel may route it differently on dual-stack sockets.
[[nodiscard]] bool is_loopback_address(const asio::ip::address& address);

// Resolves "host:port" or "[v6]:port" with the system resolver (blocking), once the port
// is known to be a number from 0 to 65535.
[[nodiscard]] tl::expected<std::vector<asio::ip::tcp::endpoint>, Failure> resolve_listen_address(
    std::string_view text);

// Fails unless every address is loopback or remote listeners are allowed.
[[nodiscard]] tl::expected<void, Failure> check_listen_addresses(
    const std::vector<asio::ip::tcp::endpoint>& endpoints, bool allow_remote);

}  // namespace ovrin::server
