#pragma once
// Area-averaging resize of BGRA pictures (the server scales captures to the stream size).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ovrin::proto {

// `src` is tightly packed BGRA of src_width x src_height; returns tightly packed BGRA of
// dst_width x dst_height. Each destination pixel is the rounded mean (halves up) of the
// source pixels it covers, every channel alike; enlarging repeats source pixels.
// A destination height of 0 gives empty output. A destination width of 0, an empty source
// for a non-empty destination, or a source shorter than src_width x src_height x 4 bytes
// stops the program.
[[nodiscard]] std::vector<std::uint8_t> scale_bgra_area(std::span<const std::uint8_t> src,
                                                        std::size_t src_width,
                                                        std::size_t src_height,
                                                        std::size_t dst_width,
                                                        std::size_t dst_height);

// The same for a source whose rows start `src_stride` bytes apart (a captured buffer read
// where it lies). A stride shorter than a row, or a source that ends before its last row
// does, stops the program.
[[nodiscard]] std::vector<std::uint8_t> scale_bgra_area(std::span<const std::uint8_t> src,
                                                        std::size_t src_stride,
                                                        std::size_t src_width,
                                                        std::size_t src_height,
                                                        std::size_t dst_width,
                                                        std::size_t dst_height);

}  // namespace ovrin::proto
