#pragma once
// Test helper: a NAL unit written element by element, so that tests can build headers
// the writer never would (out-of-range values, refused features, odd lengths).

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ovrin-va/h264/writer.hpp"

namespace ovrin::va::testing {

struct El {
  enum Kind { U, UE, SE } kind;
  std::int64_t value;
  unsigned width = 1;  // for U
};
inline El u(unsigned width, std::int64_t value) { return El{El::U, value, width}; }
inline El ue(std::int64_t value) { return El{El::UE, value}; }
inline El se(std::int64_t value) { return El{El::SE, value}; }

inline void put(BitWriter& w, const El& e) {
  switch (e.kind) {
    case El::U:
      write_bits(w, static_cast<std::uint64_t>(e.value), e.width);
      break;
    case El::UE:
      write_ue(w, static_cast<std::uint32_t>(e.value));
      break;
    case El::SE:
      write_se(w, static_cast<std::int32_t>(e.value));
      break;
  }
}

// The header byte, then the elements, then rbsp_trailing_bits unless `trailing` is false.
inline std::vector<std::uint8_t> nal_of(std::uint8_t header, const std::vector<El>& elements,
                                        bool trailing = true) {
  BitWriter w;
  for (const El& e : elements) put(w, e);
  if (trailing) write_trailing_bits(w);
  std::vector<std::uint8_t> out{header};
  const auto escaped = escape_rbsp(w.bytes);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace ovrin::va::testing
