/*
 * Converts between spaced hex text and byte vectors for tests. hex reads digit pairs in either
 * case and skips spaces. to_hex writes upper-case pairs joined by single spaces.
 */
#pragma once
// "82 0C 81 05" <-> bytes, so byte examples read in tests as they are written down.

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::proto::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // high holds the first digit of a pair until the second arrives, with -1 meaning none pending. A
  // space does not reset it, so "8 2" still reads as 0x82.
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c == ' ') {
      continue;
    } else {
      // Any other character, tabs and newlines included, throws.
      throw std::invalid_argument("bad hex digit");
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A lone trailing digit throws instead of being dropped.
  if (high >= 0) {
    throw std::invalid_argument("odd number of hex digits");
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (const auto b : bytes) {
    // buf fits two digits and the terminator, and %02X keeps the leading zero, so 5 prints as 05.
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += buf;
  }
  return out;
}

}  // namespace ovrin::proto::test
