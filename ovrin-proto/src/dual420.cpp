/*
 * Converts between full-chroma 4:4:4 pictures and pairs of 4:2:0 pictures. The split functions
 * copy luma into the main picture. For each row pair, they split one chroma row between the chroma
 * planes of main and aux, and copy the other chroma row whole into aux's luma plane.
 * recombine_dual420 runs the same row mapping in reverse, so both directions must keep using the
 * same dual420 layout helpers. yuv444_to_single420 keeps only main's chroma share, and
 * nv12_to_yuv444 repeats each chroma pair over a 2×2 block.
 */
#include "ovrin-proto/dual420.hpp"

#include <algorithm>

#include "ovrin-proto/dual420_layout.hpp"
#include "ovrin-proto/precondition.hpp"

namespace ovrin::proto {

namespace {

// The loops below walk h / 2 row pairs and w / 2 column pairs, so an odd size would leave its last
// row or column unvisited.
void require_even(std::size_t width, std::size_t height) {
  require(width % 2 == 0 && height % 2 == 0, "dimensions must be even");
}

}  // namespace

void require_planes(const Yuv444Frame& frame) {
  // checked_area aborts on an overflowing size before any plane length is compared.
  const std::size_t area = checked_area(frame.width, frame.height);
  require(frame.y.size() >= area && frame.u.size() >= area && frame.v.size() >= area,
          "plane shorter than the picture size");
}

void require_planes(const Nv12Frame& frame) {
  const std::size_t area = checked_area(frame.width, frame.height);
  // NV12 holds (w/2)·(h/2) interleaved U/V pairs of two bytes each, which is area / 2; a 4×4
  // picture has 16 luma bytes and 8 UV bytes.
  require(frame.y.size() >= area && frame.uv.size() >= area / 2,
          "plane shorter than the picture size");
}

void require_planes(const I420Frame& frame) {
  const std::size_t area = checked_area(frame.width, frame.height);
  // I420 keeps U and V in separate planes of quarter size, area / 4 each.
  require(frame.y.size() >= area && frame.u.size() >= area / 4 && frame.v.size() >= area / 4,
          "plane shorter than the picture size");
}

Nv12Pair split_dual420(const Yuv444Frame& frame) {
  require_even(frame.width, frame.height);
  require_planes(frame);
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  Nv12Pair out{Nv12Frame(w, h), Nv12Frame(w, h)};
  std::copy_n(frame.y.begin(), out.main.y.size(), out.main.y.begin());
  // Each pass fills 4:2:0 chroma row i, whose UV row starts at i * w because w / 2 pairs of two
  // bytes take exactly w bytes.
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::size_t even = dual420::chroma_source_row(i) * w;
    std::uint8_t* main_uv = out.main.uv.data() + i * w;
    std::uint8_t* aux_uv = out.aux.uv.data() + i * w;
    // Step 2 fits the interleaved UV plane: U goes to the even bytes, and V, passed one byte
    // later, to the odd ones, with w / 2 samples into each picture.
    dual420::split_chroma_row<2>(frame.u.data() + even, main_uv, aux_uv, w / 2);
    dual420::split_chroma_row<2>(frame.v.data() + even, main_uv + 1, aux_uv + 1, w / 2);
    // The other source row of the pair is not subsampled; its U and V rows each fill a whole aux
    // luma row, so the h / 2 passes fill exactly the h rows aux luma has.
    const std::size_t odd = dual420::aux_luma_source_row(i) * w;
    std::copy_n(frame.u.data() + odd, w, out.aux.y.data() + dual420::aux_u_luma_row(i) * w);
    std::copy_n(frame.v.data() + odd, w, out.aux.y.data() + dual420::aux_v_luma_row(i, h) * w);
  }
  return out;
}

Yuv444Frame recombine_dual420(const Nv12Frame& main, const Nv12Frame& aux) {
  Yuv444Frame out;
  // Delegates to the overload that fills an existing frame, so both paths share one set of checks.
  recombine_dual420(main, aux, out);
  return out;
}

void recombine_dual420(const Nv12Frame& main, const Nv12Frame& aux, Yuv444Frame& out) {
  require_even(main.width, main.height);
  // aux is indexed with main's width and height below, so a size mismatch would read past aux's
  // planes.
  require(aux.width == main.width && aux.height == main.height,
          "main and aux pictures differ in size");
  require_planes(main);
  require_planes(aux);
  const std::size_t w = main.width;
  const std::size_t h = main.height;
  out.width = w;
  out.height = h;
  // resize keeps existing capacity, so a caller passing the same out every frame avoids fresh
  // allocations.
  out.y.resize(w * h);
  out.u.resize(w * h);
  out.v.resize(w * h);
  std::copy_n(main.y.begin(), out.y.size(), out.y.begin());
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::size_t even = dual420::chroma_source_row(i) * w;
    const std::uint8_t* main_uv = main.uv.data() + i * w;
    const std::uint8_t* aux_uv = aux.uv.data() + i * w;
    dual420::merge_chroma_row<2>(main_uv, aux_uv, w / 2, out.u.data() + even);
    dual420::merge_chroma_row<2>(main_uv + 1, aux_uv + 1, w / 2, out.v.data() + even);
    const std::size_t odd = dual420::aux_luma_source_row(i) * w;
    // These are the reverse of the row copies in split_dual420 and must use the same row helpers
    // to land each row back where it came from.
    std::copy_n(aux.y.data() + dual420::aux_u_luma_row(i) * w, w, out.u.data() + odd);
    std::copy_n(aux.y.data() + dual420::aux_v_luma_row(i, h) * w, w, out.v.data() + odd);
  }
}

Nv12Frame yuv444_to_single420(const Yuv444Frame& frame) {
  require_planes(frame);
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  Nv12Frame out(w, h);
  std::copy_n(frame.y.begin(), out.y.size(), out.y.begin());
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::size_t even = dual420::chroma_source_row(i) * w;
    std::uint8_t* uv = out.uv.data() + i * w;
    for (std::size_t j = 0; j < w / 2; ++j) {
      // main_chroma_source_column(j) picks the column within the row chroma_source_row(i) that
      // feeds pair j; U and V take the same column.
      uv[2 * j] = frame.u[even + dual420::main_chroma_source_column(j)];
      uv[2 * j + 1] = frame.v[even + dual420::main_chroma_source_column(j)];
    }
  }
  return out;
}

Yuv444Frame nv12_to_yuv444(const Nv12Frame& frame) {
  require_planes(frame);
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  Yuv444Frame out(w, h);
  std::copy_n(frame.y.begin(), out.y.size(), out.y.begin());
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::uint8_t* uv = frame.uv.data() + i * w;
    // Source rows 2i and 2i+1 get the same chroma, and columns 2j and 2j+1 both repeat pair j.
    for (std::size_t r = 2 * i; r < 2 * i + 2; ++r) {
      std::uint8_t* u = out.u.data() + r * w;
      std::uint8_t* v = out.v.data() + r * w;
      for (std::size_t j = 0; j < w / 2; ++j) {
        u[2 * j] = u[2 * j + 1] = uv[2 * j];
        v[2 * j] = v[2 * j + 1] = uv[2 * j + 1];
      }
    }
  }
  return out;
}

I420Pair split_yuv444_to_i420_pair(const Yuv444Frame& frame) {
  require_even(frame.width, frame.height);
  require_planes(frame);
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  I420Pair out{I420Frame(w, h), I420Frame(w, h)};
  std::copy_n(frame.y.begin(), out.main.y.size(), out.main.y.begin());
  // I420 chroma rows are planar and cw = w / 2 bytes long, hence step 1 and the row offset i * cw
  // instead of NV12's i * w.
  const std::size_t cw = w / 2;
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::size_t even = dual420::chroma_source_row(i) * w;
    dual420::split_chroma_row<1>(frame.u.data() + even, out.main.u.data() + i * cw,
                              out.aux.u.data() + i * cw, cw);
    dual420::split_chroma_row<1>(frame.v.data() + even, out.main.v.data() + i * cw,
                              out.aux.v.data() + i * cw, cw);
    const std::size_t odd = dual420::aux_luma_source_row(i) * w;
    std::copy_n(frame.u.data() + odd, w, out.aux.y.data() + dual420::aux_u_luma_row(i) * w);
    std::copy_n(frame.v.data() + odd, w, out.aux.y.data() + dual420::aux_v_luma_row(i, h) * w);
  }
  return out;
}

}  // namespace ovrin::proto
