// The command lines' TCP address texts: split into host and port, the port checked before
// any resolver sees it.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ovrin-transport/address.hpp"

namespace ovrin::transport {
namespace {

// The error a text to listen on gets when it is for a connection, whose ports start at 1.
std::string for_connect(std::string error) {
  // Replaces the six bytes "from 0" with "from 1", so "not a number from 0 to 65535" becomes "not
  // a number from 1 to 65535". A message without that phrase is returned unchanged.
  if (const auto at = error.find("from 0 to"); at != std::string::npos) error.replace(at, 6, "from 1");
  return error;
}

// Alike for a listener and a connection, but for the lowest port.
TEST(SplitHostPort, TakesHostAndDecimalPortOrNamesTheText) {
  // parsed is set for texts that split. Otherwise, error holds the exact message expected when
  // listening.
  struct Case {
    const char* text;
    std::optional<HostPort> parsed;
    std::string error;  // to listen
  };
  const Case cases[] = {
      {"127.0.0.1:1", HostPort{"127.0.0.1", 1}, ""},
      {"127.0.0.1:65535", HostPort{"127.0.0.1", 65535}, ""},
      {"127.0.0.1:0080", HostPort{"127.0.0.1", 80}, ""},
      {"localhost:9000", HostPort{"localhost", 9000}, ""},
      {"[::1]:9000", HostPort{"::1", 9000}, ""},
      {"[::ffff:127.0.0.1]:9000", HostPort{"::ffff:127.0.0.1", 9000}, ""},
      {"127.0.0.1:65536", std::nullopt, R"(invalid port "65536" in "127.0.0.1:65536": not a number from 0 to 65535)"},
      {"127.0.0.1:99999", std::nullopt, R"(invalid port "99999" in "127.0.0.1:99999": not a number from 0 to 65535)"},
      {"127.0.0.1:abc", std::nullopt, R"(invalid port "abc" in "127.0.0.1:abc": not a number from 0 to 65535)"},
      {"127.0.0.1:+1", std::nullopt, R"(invalid port "+1" in "127.0.0.1:+1": not a number from 0 to 65535)"},
      {"127.0.0.1:-1", std::nullopt, R"(invalid port "-1" in "127.0.0.1:-1": not a number from 0 to 65535)"},
      {"127.0.0.1: 80", std::nullopt, R"(invalid port " 80" in "127.0.0.1: 80": not a number from 0 to 65535)"},
      {"127.0.0.1:80 ", std::nullopt, R"(invalid port "80 " in "127.0.0.1:80 ": not a number from 0 to 65535)"},
      {"127.0.0.1:0x50", std::nullopt, R"(invalid port "0x50" in "127.0.0.1:0x50": not a number from 0 to 65535)"},
      {"h:8\x1b[2J", std::nullopt, R"(invalid port "8\u{1b}[2J" in "h:8\u{1b}[2J": not a number from 0 to 65535)"},
      {"[::1]:99999", std::nullopt, R"(invalid port "99999" in "[::1]:99999": not a number from 0 to 65535)"},
      {"", std::nullopt, R"(no port in ""; expected HOST:PORT)"},
      {"9000", std::nullopt, R"(no port in "9000"; expected HOST:PORT)"},
      {"127.0.0.1:", std::nullopt, R"(no port in "127.0.0.1:"; expected HOST:PORT)"},
      {"[::1]", std::nullopt, R"(no port in "[::1]"; expected HOST:PORT)"},
      {"[::1]9000", std::nullopt, R"(no port in "[::1]9000"; expected HOST:PORT)"},
      {":9000", std::nullopt, R"(no host in ":9000"; expected HOST:PORT)"},
      {"[]:9000", std::nullopt, R"(no host in "[]:9000"; expected HOST:PORT)"},
      {"[::1:9000", std::nullopt, R"(no closing bracket in "[::1:9000"; expected [IPV6]:PORT)"},
  };
  for (const auto& c : cases) {
    // Each case runs for both uses. Only the lower bound of the range differs, and for_connect
    // derives it from the listen text.
    for (const auto use : {AddressUse::Listen, AddressUse::Connect}) {
      SCOPED_TRACE(::testing::Message() << c.text << (use == AddressUse::Listen ? " to listen" : " to connect"));
      const auto got = split_host_port(c.text, use);
      if (c.parsed) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->host, c.parsed->host);
        EXPECT_EQ(got->port, c.parsed->port);
      } else {
        ASSERT_FALSE(got.has_value());
        // Every failure, whatever its cause, has kind Address.
        EXPECT_EQ(got.error().kind(), TransportError::Kind::Address);
        EXPECT_EQ(got.error().text(), use == AddressUse::Listen ? c.error : for_connect(c.error));
      }
    }
  }
}

// A listener asks for any free port with 0; nothing can be reached there.
TEST(SplitHostPort, PortZeroIsForListenersOnly) {
  const auto listen = split_host_port("127.0.0.1:0", AddressUse::Listen);
  ASSERT_TRUE(listen.has_value()) << listen.error().text();
  EXPECT_EQ(listen->port, 0);
  const auto connect = split_host_port("127.0.0.1:0", AddressUse::Connect);
  ASSERT_FALSE(connect.has_value());
  // Connect refuses port 0 with the range starting at 1, the same text for_connect would produce.
  EXPECT_EQ(connect.error().text(), R"(invalid port "0" in "127.0.0.1:0": not a number from 1 to 65535)");
}

}  // namespace
}  // namespace ovrin::transport
