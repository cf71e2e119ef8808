#pragma once
// What every decoded message must satisfy: it encodes, the encoding decodes, and that
// decodes to the very same bytes again (compared as bytes, so NaN payloads count too).

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace ovrin::fuzz {

template <class Msg, class Encode, class Decode>
void check_round_trip(const Msg& msg, Encode encode, Decode decode) {
  std::vector<std::uint8_t> first;
  encode(msg, first);
  auto again = decode(std::span<const std::uint8_t>(first));
  if (!again) {
    std::abort();
  }
  std::vector<std::uint8_t> second;
  encode(*again, second);
  if (first != second) {
    std::abort();
  }
}

}  // namespace ovrin::fuzz
