/*
 * Builds pseudo-random YUV 4:4:4 pictures that are the same on every run for a given size and
 * seed.
 */
#pragma once
// Deterministic pseudo-random pictures for the picture tests.

#include <cstdint>
#include <random>
#include <vector>

#include "ovrin-proto/frames.hpp"

namespace ovrin::proto::testing_pictures {

inline void fill(std::vector<std::uint8_t>& bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Only the low byte of each mt19937 output is kept. The engine's sequence is fixed by the
  // standard, so a seed always yields the same bytes.
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
}

inline Yuv444Frame random_yuv444(std::size_t w, std::size_t h, std::uint32_t seed) {
  Yuv444Frame f(w, h);
  fill(f.y, seed);
  // Each plane gets its own seed, so u and v differ from y.
  fill(f.u, seed + 1);
  fill(f.v, seed + 2);
  return f;
}

}  // namespace ovrin::proto::testing_pictures
