/*
 * Feeds arbitrary bytes to the client-message decoder. Anything that decodes must re-encode to
 * stable bytes, and the first-message reader is checked against the plain decoder. std::abort
 * marks any broken rule for the fuzzer.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include <ovrin-proto/client_msg.hpp>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovrin::proto;
  const std::span<const std::uint8_t> body(data, size);

  auto msg = decode_client_msg(body);
  if (msg) {
    ovrin::fuzz::check_round_trip(*msg, encode_client_msg, decode_client_msg);
  } else {
    static_cast<void>(msg.error().text());
  }

  // A Hello of our version that the first-message reader accepts is exactly what the
  // plain decoder reads.
  auto first = decode_first_client_msg(body);
  if (!first) {
    static_cast<void>(first.error().text());
  } else if (const auto* hello = std::get_if<ClientMsg::Hello>(&*first)) {
    // Aborts when the plain decoder failed, read a different kind of message, or read a Hello that
    // differs from the first-message reader's.
    if (!msg || std::get_if<ClientMsg::Hello>(&*msg) == nullptr ||
        !(*std::get_if<ClientMsg::Hello>(&*msg) == *hello)) {
      std::abort();
    }
  }
  return 0;
}
