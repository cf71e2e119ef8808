#pragma once

#include <cstdint>
#include <span>

namespace ovrin::proto {

// Peak signal-to-noise ratio in decibels over the common prefix of `a` and `b`:
// 0 when that prefix is empty, 99 when it is identical, else 10 log10(255^2 / MSE).
[[nodiscard]] double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ovrin::proto
