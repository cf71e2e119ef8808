#pragma once
// A TCP address as the programs take it on their command lines: "HOST:PORT", or
// "[IPV6]:PORT" for an IPv6 literal. The port is checked here, before any resolver sees
// it: the system resolver would take "99999" modulo 65536 and "abc" as a service name.

#include <cstdint>
#include <string>
#include <string_view>

#include "ovrin-transport/error.hpp"

namespace ovrin::transport {

// What the address is for: a listener may ask for port 0 (any free port), a connection
// may not.
enum class AddressUse : std::uint8_t { Listen, Connect };

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};

// Splits `text` at its last colon (after the closing bracket of an IPv6 literal). A text
// without a host or a port, or whose port is not a decimal number in range, fails with
// an `Address` error that names the text.
[[nodiscard]] Result<HostPort> split_host_port(std::string_view text, AddressUse use);

}  // namespace ovrin::transport
