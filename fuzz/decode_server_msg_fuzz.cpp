/*
 * Feeds arbitrary bytes to the server-message decoder and requires every successful decode to pass
 * the encode, decode, encode byte comparison.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include <ovrin-proto/server_msg.hpp>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovrin::proto;
  const std::span<const std::uint8_t> body(data, size);

  auto msg = decode_server_msg(body);
  if (msg) {
    ovrin::fuzz::check_round_trip(*msg, encode_server_msg, decode_server_msg);
  } else {
    // A failure only has to produce its error text.
    static_cast<void>(msg.error().text());
  }
  return 0;
}
