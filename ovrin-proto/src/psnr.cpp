/*
 * Computes PSNR in decibels between two 8-bit sample sequences over their shared length only.
 */
#include "ovrin-proto/psnr.hpp"

#include <algorithm>
#include <cmath>

namespace ovrin::proto {

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(n);
  // Identical inputs have no finite PSNR, so they score a fixed 99.
  if (mse == 0.0) return 99.0;
  // 65025 is 255 squared; an MSE of 65.025 gives 10·log10(1000) = 30 dB.
  return 10.0 * std::log10(65025.0 / mse);
}

}  // namespace ovrin::proto
