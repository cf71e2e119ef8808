/*
 * Implements the BGRA and YUV conversion drivers. Each driver first checks its arguments with
 * require, which stops the program on failure. It then takes the kernel table for exec.isa and
 * splits the rows into work items on pool_of(exec); every item writes only its own output rows.
 * The overloads that return a new value build the output and call the in-place overload. The 4:2:0
 * drivers work on row pairs, so one item writes two luma rows and the chroma row they share. The
 * Dual420 drivers use the dual420 layout functions to map 4:4:4 rows onto rows of the main and aux
 * pictures.
 */
#include "ovrin-sw/convert.hpp"

#include <algorithm>
#include <vector>

#include "ovrin-proto/dual420.hpp"
#include "ovrin-proto/dual420_layout.hpp"
#include "ovrin-proto/precondition.hpp"
#include "row_kernels.hpp"

namespace ovrin::sw {

namespace {

using ovrin::proto::require;
using ovrin::proto::require_planes;

// A null pool means the process-wide shared pool.
WorkerPool& pool_of(const Exec& exec) { return exec.pool != nullptr ? *exec.pool : shared_pool(); }

void require_even(std::size_t width, std::size_t height) {
  require(width % 2 == 0 && height % 2 == 0, "dimensions must be even");
}

void require_bgra(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                  std::size_t height) {
  require(stride >= width * 4, "stride shorter than a row");
  // The last row needs only width x 4 bytes, not a full stride, so a buffer that ends at the last
  // pixel passes. Example: height 2, stride 4096, width 1000 needs 4096 + 4000 = 8096 bytes. A
  // height of 0 would wrap height - 1, so callers return before reaching this check.
  require(bgra.size() >= (height - 1) * stride + width * 4, "source buffer too short");
}

// A plane of `rows` rows of `row_len` bytes, `stride` apart.
void require_plane(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t row_len,
                   std::size_t rows) {
  require(stride >= row_len, "stride shorter than a row");
  // The rows == 0 test keeps rows - 1 from wrapping around.
  require(rows == 0 || plane.size() >= (rows - 1) * stride + row_len, "plane too short");
}

template <class Frame>
void require_output(const Frame& out, std::size_t width, std::size_t height) {
  require(out.width == width && out.height == height, "output frame size differs from the input");
  require_planes(out);
}

void require_bgra_output(std::span<std::uint8_t> out, std::size_t width, std::size_t height) {
  // Dividing by 4 counts whole pixels, so a trailing partial pixel does not count as room.
  require(out.size() / 4 >= ovrin::proto::checked_area(width, height), "output buffer too short");
}

void require_covers(const I420Planes& picture, std::size_t width, std::size_t height) {
  // A picture may be larger than the size asked for, for example a padded decoder buffer; only its
  // top-left width x height is read.
  require(picture.width >= width && picture.height >= height, "picture smaller than the size");
  require_plane(picture.y, picture.y_stride, width, height);
  require_plane(picture.u, picture.chroma_stride, width / 2, height / 2);
  require_plane(picture.v, picture.chroma_stride, width / 2, height / 2);
}

// A U and a V row of `width` samples: the 4:4:4 chroma of one row, made once per range of
// work items.
struct ChromaRows {
  // One allocation holds both rows, U in the first half and V in the second. Copying is deleted
  // because u and v point into bytes, and a copy's pointers would still point into the original
  // buffer.
  explicit ChromaRows(std::size_t width) : bytes(2 * width), u(bytes.data()), v(bytes.data() + width) {}
  ChromaRows(const ChromaRows&) = delete;
  ChromaRows& operator=(const ChromaRows&) = delete;
  std::vector<std::uint8_t> bytes;
  std::uint8_t* u;
  std::uint8_t* v;
};

}  // namespace

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                  std::size_t height, I420Frame& out, Exec exec) {
  require_even(width, height);
  require(width != 0, "width must be non-zero");
  require_output(out, width, height);
  // Returning here keeps require_bgra from computing height - 1 with a height of 0.
  if (height == 0) return;
  require_bgra(bgra, stride, width, height);
  const detail::RowKernels& k = detail::row_kernels(exec.isa);
  const std::size_t cw = width / 2;
  // Item i reads BGRA rows 2i and 2i+1 and writes their luma. The chroma comes from the top row
  // with step 2, so each 2x2 block takes its top-left pixel. Example with width 4: item 1 writes
  // luma at byte offsets 8 and 12, and U and V at offset 2.
  pool_of(exec).for_each(height / 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t* top = bgra.data() + 2 * i * stride;
      k.luma(top, out.y.data() + 2 * i * width, width);
      k.luma(top + stride, out.y.data() + (2 * i + 1) * width, width);
      k.chroma(top, width, 2, out.u.data() + i * cw, out.v.data() + i * cw);
    }
  });
}

I420Frame bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                       std::size_t height, Exec exec) {
  // The size is checked here too, so an odd or zero size stops the program before I420Frame is
  // built for it.
  require_even(width, height);
  require(width != 0, "width must be non-zero");
  I420Frame out(width, height);
  bgra_to_i420(bgra, stride, width, height, out, exec);
  return out;
}

void bgra_to_yuv444(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                    std::size_t height, Yuv444Frame& out, Exec exec) {
  require(width != 0, "width must be non-zero");
  require_output(out, width, height);
  if (height == 0) return;
  require_bgra(bgra, stride, width, height);
  const detail::RowKernels& k = detail::row_kernels(exec.isa);
  // 4:4:4 needs no even sides; every row converts on its own, one item per row.
  pool_of(exec).for_each(height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const std::size_t at = row * width;
      k.luma_chroma(bgra.data() + row * stride, out.y.data() + at, out.u.data() + at, out.v.data() + at, width);
    }
  });
}

Yuv444Frame bgra_to_yuv444(std::span<const std::uint8_t> bgra, std::size_t stride,
                           std::size_t width, std::size_t height, Exec exec) {
  require(width != 0, "width must be non-zero");
  Yuv444Frame out(width, height);
  bgra_to_yuv444(bgra, stride, width, height, out, exec);
  return out;
}

void split_yuv444_to_i420_pair(const Yuv444Frame& frame, I420Pair& out, Exec exec) {
  namespace layout = ovrin::proto::dual420;
  require_even(frame.width, frame.height);
  require(frame.width != 0, "width must be non-zero");
  require_planes(frame);
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  require_output(out.main, w, h);
  require_output(out.aux, w, h);
  // The main picture's luma is the 4:4:4 luma, unchanged.
  std::copy_n(frame.y.begin(), w * h, out.main.y.begin());
  const std::size_t cw = w / 2;
  WorkerPool& pool = pool_of(exec);
  // First pass: the chroma of each even 4:4:4 row is split by layout::split_chroma_row into chroma
  // row i of both the main and the aux picture.
  pool.for_each(h / 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t even = layout::chroma_source_row(i) * w;
      layout::split_chroma_row<1>(frame.u.data() + even, out.main.u.data() + i * cw,
                               out.aux.u.data() + i * cw, cw);
      layout::split_chroma_row<1>(frame.v.data() + even, out.main.v.data() + i * cw,
                               out.aux.v.data() + i * cw, cw);
    }
  });
  // Second pass: the chroma of each odd row is copied whole into the aux luma rows chosen by the
  // layout. The two passes write disjoint bytes, so their order does not matter.
  pool.for_each(h / 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t odd = layout::aux_luma_source_row(i) * w;
      std::copy_n(frame.u.data() + odd, w, out.aux.y.data() + layout::aux_u_luma_row(i) * w);
      std::copy_n(frame.v.data() + odd, w, out.aux.y.data() + layout::aux_v_luma_row(i, h) * w);
    }
  });
}

I420Pair split_yuv444_to_i420_pair(const Yuv444Frame& frame, Exec exec) {
  require_even(frame.width, frame.height);
  I420Pair out{I420Frame(frame.width, frame.height), I420Frame(frame.width, frame.height)};
  split_yuv444_to_i420_pair(frame, out, exec);
  return out;
}

void i420_to_bgra(std::span<const std::uint8_t> y, std::size_t y_stride,
                  std::span<const std::uint8_t> u, std::size_t u_stride,
                  std::span<const std::uint8_t> v, std::size_t v_stride, std::size_t width,
                  std::size_t height, std::span<std::uint8_t> out, Exec exec) {
  require_even(width, height);
  require(width != 0, "width must be non-zero");
  require_bgra_output(out, width, height);
  if (height == 0) return;
  require_plane(y, y_stride, width, height);
  require_plane(u, u_stride, width / 2, height / 2);
  require_plane(v, v_stride, width / 2, height / 2);
  const detail::RowKernels& k = detail::row_kernels(exec.isa);
  pool_of(exec).for_each(height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      // Output rows 2c and 2c+1 both read chroma row c. With upsample set, each sample covers two
      // pixels across. Work is split per output row because the shared chroma is only read.
      const std::size_t c = row / 2;
      k.output(y.data() + row * y_stride, u.data() + c * u_stride, v.data() + c * v_stride, true,
               out.data() + row * width * 4, width);
    }
  });
}

std::vector<std::uint8_t> i420_to_bgra(std::span<const std::uint8_t> y, std::size_t y_stride,
                                       std::span<const std::uint8_t> u, std::size_t u_stride,
                                       std::span<const std::uint8_t> v, std::size_t v_stride,
                                       std::size_t width, std::size_t height, Exec exec) {
  require_even(width, height);
  require(width != 0, "width must be non-zero");
  std::vector<std::uint8_t> out(ovrin::proto::checked_area(width, height) * 4);
  i420_to_bgra(y, y_stride, u, u_stride, v, v_stride, width, height, out, exec);
  return out;
}

std::vector<std::uint8_t> i420_to_bgra(const I420Frame& frame, Exec exec) {
  require_planes(frame);
  // A tightly packed frame has row strides of width for luma and width / 2 for chroma.
  return i420_to_bgra(frame.y, frame.width, frame.u, frame.width / 2, frame.v, frame.width / 2,
                      frame.width, frame.height, exec);
}

void yuv444_to_bgra(const Yuv444Frame& frame, std::span<std::uint8_t> out, Exec exec) {
  require(frame.width != 0, "width must be non-zero");
  require_planes(frame);
  const std::size_t width = frame.width;
  require_bgra_output(out, width, frame.height);
  const detail::RowKernels& k = detail::row_kernels(exec.isa);
  pool_of(exec).for_each(frame.height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const std::size_t at = row * width;
      // upsample is false because every pixel has its own U and V.
      k.output(frame.y.data() + at, frame.u.data() + at, frame.v.data() + at, false,
               out.data() + at * 4, width);
    }
  });
}

std::vector<std::uint8_t> yuv444_to_bgra(const Yuv444Frame& frame, Exec exec) {
  require(frame.width != 0, "width must be non-zero");
  std::vector<std::uint8_t> out(ovrin::proto::checked_area(frame.width, frame.height) * 4);
  yuv444_to_bgra(frame, out, exec);
  return out;
}

void bgra_to_i420_pair(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                       std::size_t height, I420Pair& out, Exec exec) {
  namespace layout = ovrin::proto::dual420;
  require_even(width, height);
  require(width != 0, "width must be non-zero");
  require_output(out.main, width, height);
  require_output(out.aux, width, height);
  if (height == 0) return;
  require_bgra(bgra, stride, width, height);
  const detail::RowKernels& k = detail::row_kernels(exec.isa);
  const std::size_t cw = width / 2;
  // Item i: 4:4:4 rows 2i and 2i+1. The even row's chroma is split into both pictures'
  // chroma row i; the odd row's chroma is written straight into the aux luma rows.
  pool_of(exec).for_each(height / 2, [&](std::size_t begin, std::size_t end) {
    // The scratch rows are made once per range rather than once per item, so each item allocates
    // nothing. Each range has its own copy, so ranges running in parallel never share it.
    ChromaRows rows(width);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t even = layout::chroma_source_row(i);
      const std::size_t odd = layout::aux_luma_source_row(i);
      // The even row's luma goes straight into the main picture; its chroma goes into scratch so
      // it can be split.
      k.luma_chroma(bgra.data() + even * stride, out.main.y.data() + even * width, rows.u, rows.v, width);
      // This is the same split as the first pass of split_yuv444_to_i420_pair, which is why the
      // bytes match that path.
      layout::split_chroma_row<1>(rows.u, out.main.u.data() + i * cw, out.aux.u.data() + i * cw, cw);
      layout::split_chroma_row<1>(rows.v, out.main.v.data() + i * cw, out.aux.v.data() + i * cw, cw);
      // The odd row's U and V go straight into its two aux luma rows, as in the second pass of
      // split_yuv444_to_i420_pair.
      k.luma_chroma(bgra.data() + odd * stride, out.main.y.data() + odd * width,
                    out.aux.y.data() + layout::aux_u_luma_row(i) * width,
                    out.aux.y.data() + layout::aux_v_luma_row(i, height) * width, width);
    }
  });
}

void dual420_to_bgra(const I420Planes& main, const I420Planes& aux, std::size_t width, std::size_t height,
                     std::span<std::uint8_t> out, Exec exec) {
  namespace layout = ovrin::proto::dual420;
  require_even(width, height);
  require(width != 0, "width must be non-zero");
  require_bgra_output(out, width, height);
  if (height == 0) return;
  // Both pictures must hold every row and sample read below, each at its own strides.
  require_covers(main, width, height);
  require_covers(aux, width, height);
  const detail::RowKernels& k = detail::row_kernels(exec.isa);
  // Item i: output rows 2i and 2i+1. The even row's 4:4:4 chroma is the two pictures'
  // chroma row i interleaved, which the kernel reads as it goes; the odd row's chroma is
  // read straight from the aux luma.
  pool_of(exec).for_each(height / 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // These point at chroma row i of each plane, using each picture's own chroma stride.
      const detail::Dual420Chroma chroma{
          .main_u = main.u.data() + i * main.chroma_stride,
          .aux_u = aux.u.data() + i * aux.chroma_stride,
          .main_v = main.v.data() + i * main.chroma_stride,
          .aux_v = aux.v.data() + i * aux.chroma_stride,
      };
      const std::size_t even = layout::chroma_source_row(i);
      const std::size_t odd = layout::aux_luma_source_row(i);
      // The even row's chroma is rebuilt from the main and aux chroma rows as the kernel goes.
      k.output_dual420(main.y.data() + even * main.y_stride, chroma, out.data() + even * width * 4, width);
      // The odd row reads full-resolution U and V from the aux luma rows chosen by the layout, so
      // there is no upsampling.
      k.output(main.y.data() + odd * main.y_stride, aux.y.data() + layout::aux_u_luma_row(i) * aux.y_stride,
               aux.y.data() + layout::aux_v_luma_row(i, height) * aux.y_stride, false,
               out.data() + odd * width * 4, width);
    }
  });
}

}  // namespace ovrin::sw
