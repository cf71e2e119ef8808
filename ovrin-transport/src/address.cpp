/*
 * Parses "HOST:PORT" text into a HostPort, taking a bracketed IPv6 host as "[IPV6]:PORT" and
 * otherwise splitting at the last colon. Each failure is a TransportError::address whose message
 * quotes the input. A listening address may use port 0; any other use needs a port from 1 to
 * 65535.
 */
#include "ovrin-transport/address.hpp"

#include <charconv>

#include <fmt/format.h>
#include <ovrin-log/escape.hpp>

namespace ovrin::transport {
namespace {

using ovrin::log::quoted_text;

TransportError missing(std::string_view part, std::string_view text) {
  return TransportError::address(fmt::format("no {} in {}; expected HOST:PORT", part, quoted_text(text)));
}

}  // namespace

Result<HostPort> split_host_port(std::string_view text, AddressUse use) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return tl::unexpected(
          TransportError::address(fmt::format("no closing bracket in {}; expected [IPV6]:PORT", quoted_text(text))));
    }
    // For "[::1]:8080", close is 4, so host is "::1" and rest is ":8080".
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return tl::unexpected(missing("port", text));
    port = rest.substr(1);
  } else {
    // Splitting at the last colon lets an unbracketed "::1:80" give host "::1" and port "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return tl::unexpected(missing("port", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty()) return tl::unexpected(missing("port", text));
  if (host.empty()) return tl::unexpected(missing("host", text));

  // Decimal digits only: no sign, no blank, no base prefix.
  const std::uint16_t lowest = use == AddressUse::Listen ? 0 : 1;
  std::uint16_t value = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  // Out-of-range text such as "70000" sets ec, and trailing text such as "80x" leaves ptr short of
  // end.
  if (ec != std::errc{} || ptr != end || value < lowest) {
    return tl::unexpected(TransportError::address(fmt::format("invalid port {} in {}: not a number from {} to 65535",
                                                              quoted_text(port), quoted_text(text), lowest)));
  }
  return HostPort{std::string(host), value};
}

}  // namespace ovrin::transport
