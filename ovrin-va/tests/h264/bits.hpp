#pragma once
// Test helpers: bit strings such as "0010 1" as bytes (zero-padded), and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovrin-va/h264/writer.hpp"

namespace ovrin::va::testing {

inline std::vector<std::uint8_t> bytes_of_bits(std::string_view bits) {
  BitWriter w;
  for (const char c : bits) {
    if (c == '0' || c == '1') write_bit(w, c == '1');
  }
  return std::move(w.bytes);
}

inline std::string bits_of(const BitWriter& w) {
  std::string out;
  for (std::size_t i = 0; i < w.bit_length(); ++i) {
    out.push_back(((w.bytes[i / 8] >> (7 - i % 8)) & 1) != 0 ? '1' : '0');
  }
  return out;
}

}  // namespace ovrin::va::testing
