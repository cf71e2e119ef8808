#pragma once
// In-memory pictures of the CPU video path.
//
// Every plane is a tightly packed byte array, one byte per sample, rows top to bottom
// without gaps. A frame owns its planes. The sized constructors zero-fill every plane with
// exactly the lengths below; lengths come from the product width x height, so an I420
// picture whose product is below 4 has empty chroma planes. A product too large for a
// signed 64-bit size stops the program (allocation failure).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovrin::proto {

// Planar 4:4:4: y, u and v hold width x height bytes each.
struct Yuv444Frame {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::size_t width = 0;
  std::size_t height = 0;

  Yuv444Frame() = default;
  Yuv444Frame(std::size_t width, std::size_t height);
};

// 4:2:0 with interleaved chroma: uv holds floor(width x height / 2) bytes, chroma rows of
// `width` bytes U, V, U, V, ...; chroma row i serves luma rows 2i and 2i+1.
struct Nv12Frame {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
  std::size_t width = 0;
  std::size_t height = 0;

  Nv12Frame() = default;
  Nv12Frame(std::size_t width, std::size_t height);
};

// 4:2:0 with planar chroma: u and v hold floor(width x height / 4) bytes each, width / 2
// samples per row and height / 2 rows.
struct I420Frame {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::size_t width = 0;
  std::size_t height = 0;

  I420Frame() = default;
  I420Frame(std::size_t width, std::size_t height);
};

// A picture ready for display: B, G, R, A per pixel, rows of exactly width x 4 bytes.
struct BgraFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The main and aux pictures of a Dual420 split.
struct Nv12Pair {
  Nv12Frame main;
  Nv12Frame aux;
};

struct I420Pair {
  I420Frame main;
  I420Frame aux;
};

// width x height, stopping the program when the product does not fit a signed 64-bit size.
[[nodiscard]] std::size_t checked_area(std::size_t width, std::size_t height);

}  // namespace ovrin::proto
