#pragma once
// The size check of a decoded picture against the size its stream announced.

#include <cstdint>

#include "ovrin-sw/cpu_codec_error.hpp"

namespace ovrin::sw {

struct EvenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EvenSize&, const EvenSize&) = default;
};

// A picture of width x height is usable when both sides are at least 2 and, taken down
// to even, equal the announced size, which is then the size shown. Otherwise StreamSize
// "decoded picture {width}x{height} does not match the announced {announced}". The
// aux picture of Dual420 goes through the same check, so both end up the same size.
[[nodiscard]] Result<EvenSize> check_decoded_size(std::uint32_t width, std::uint32_t height, EvenSize announced);

}  // namespace ovrin::sw
