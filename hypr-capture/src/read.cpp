/*
 * Copies a captured frame into a tightly packed picture of four bytes per pixel and can turn it
 * upright. read_frame chooses a path by storage. Shm buffers are copied from their mapping when it
 * covers the frame, otherwise read with pread from the memory file. Dmabufs are mapped through GBM
 * under the device and buffer locks. Two formats get red and blue exchanged per pixel.
 * apply_upright_transform then undoes the output transform, and mapped_picture offers a view
 * without copying when neither swap nor transform is needed.
 */
#include "hypr-capture/read.hpp"

#include <gbm.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace hypr::capture {

namespace {

bool needs_swap(std::uint32_t fourcc) {
  // Only these two formats are swapped; all others are copied byte for byte.
  return fourcc == kFourccXbgr8888 || fourcc == kFourccAbgr8888;
}

// R and B trade places; G and the fourth byte stay.
void swap_red_blue(std::uint8_t* row, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t p;
    std::memcpy(&p, row + i * 4, 4);
    // For example, 0x11223344 becomes 0x11443322: bytes 1 and 3 stay, bytes 0 and 2 trade places.
    // memcpy in and out keeps the access valid on unaligned rows.
    p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    std::memcpy(row + i * 4, &p, 4);
  }
}

void copy_row(std::uint8_t* dst, const std::uint8_t* src, std::size_t pixels, bool swap) {
  std::memcpy(dst, src, pixels * 4);
  if (swap) swap_red_blue(dst, pixels);
}

// Reads exactly `len` bytes at `offset`; end of file before that is an error.
Result<void> read_exact(int fd, std::uint8_t* dst, std::size_t len, std::size_t offset) {
  std::size_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, so it loops; EINTR retries, and offset plus done
    // keeps each call positioned.
    const ssize_t n = ::pread(fd, dst + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::io_errno(errno));
    }
    if (n == 0) {
      return tl::unexpected(Error::io(fmt::format("unexpected end of file: wanted {} bytes at offset {}, got {}",
                                                  len, offset, done)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> read_shm(const CaptureBuffer& buffer, const ShmStorage& shm, BgraFrame& out) {
  const std::size_t row_bytes = std::size_t{out.width} * 4;
  // Returns early on a zero size, which also keeps height - 1 below from wrapping.
  if (row_bytes * out.height == 0) return {};
  const std::size_t stride = buffer.planes.empty() ? row_bytes : buffer.planes.front().stride;
  const std::size_t offset = buffer.planes.empty() ? 0 : buffer.planes.front().offset;
  const bool swap = needs_swap(buffer.fourcc);
  // Bytes the frame covers: full strides for every row but the last, which needs only its pixels.
  // E.g. width 1920, stride 8192 and 1080 rows give 8192*1079+7680 = 8846848.
  const std::size_t span = stride * (out.height - 1) + row_bytes;
  // The mapping is used only when it exists and covers offset plus span; otherwise the memory file
  // is read with pread.
  if (shm.mapping && offset + span <= shm.mapping->size) {
    const std::uint8_t* base = shm.mapping->data + offset;
    if (stride == row_bytes && !swap) {
      std::memcpy(out.data.data(), base, row_bytes * out.height);
      return {};
    }
    for (std::size_t r = 0; r < out.height; ++r) copy_row(out.data.data() + r * row_bytes, base + r * stride, out.width, swap);
    return {};
  }
  // With packed rows the whole frame comes in one read and is swapped afterwards; padded rows need
  // one read each.
  if (stride == row_bytes) {
    if (auto r = read_exact(shm.memfd.get(), out.data.data(), row_bytes * out.height, offset); !r) {
      return r;
    }
    if (swap) swap_red_blue(out.data.data(), std::size_t{out.width} * out.height);
    return {};
  }
  for (std::size_t r = 0; r < out.height; ++r) {
    std::uint8_t* dst = out.data.data() + r * row_bytes;
    if (auto res = read_exact(shm.memfd.get(), dst, row_bytes, offset + r * stride); !res) return res;
    if (swap) swap_red_blue(dst, out.width);
  }
  return {};
}

// The dmabuf side: map the whole buffer object for reading and copy its rows.
Result<void> copy_mapped_rows(const CaptureBuffer& buffer, const DmabufStorage& dma, BgraFrame& out) {
  // The buffer must come from this storage's own GBM device; anything else is refused before any
  // lock is taken.
  if (!dma.device || dma.device->device == nullptr || !dma.bo ||
      gbm_bo_get_device(dma.bo.get()) != dma.device->device) {
    return tl::unexpected(Error::gbm("buffer belongs to another device"));
  }
  // The device lock is taken before the buffer's own lock. Any other place that takes both must
  // keep this order, or the two can deadlock.
  std::lock_guard device_lock(dma.device->mutex);
  std::lock_guard bo_lock(*dma.bo_mutex);
  std::uint32_t stride = 0;
  void* map_data = nullptr;
  errno = 0;
  // Maps the full buffer but copies only the even-trimmed size of out. Rows advance by the stride
  // the map returns, not by the plane stride.
  void* ptr = gbm_bo_map(dma.bo.get(), 0, 0, buffer.width, buffer.height, GBM_BO_TRANSFER_READ, &stride,
                         &map_data);
  if (ptr == nullptr) {
    // When errno stays zero a generic reason is used; the modifier is added because mapping
    // depends on the buffer layout.
    const std::string why = errno != 0 ? errno_text(errno) : std::string("the driver refused it");
    return tl::unexpected(Error::gbm(fmt::format("map: {} (modifier {:#x})", why, buffer.modifier)));
  }
  const bool swap = needs_swap(buffer.fourcc);
  const auto* base = static_cast<const std::uint8_t*>(ptr);
  for (std::size_t r = 0; r < out.height; ++r) {
    copy_row(out.data.data() + r * out.width * 4, base + std::size_t{stride} * r, out.width, swap);
  }
  gbm_bo_unmap(dma.bo.get(), map_data);
  return {};
}

}  // namespace

Result<BgraFrame> read_frame(const CaptureBuffer& buffer, std::vector<std::uint8_t> reuse) {
  BgraFrame out;
  // Width and height are rounded down to even numbers, e.g. 1367x769 becomes 1366x768, dropping
  // the odd edge row and column.
  out.width = buffer.width & ~1u;
  out.height = buffer.height & ~1u;
  // Reusing the caller's vector keeps its capacity, so repeated frames of the same size need no
  // new allocation.
  out.data = std::move(reuse);
  out.data.resize(std::size_t{out.width} * out.height * 4);
  // A frame whose even width or height is zero returns empty without touching storage.
  if (out.data.empty()) return out;
  Result<void> r = std::visit(
      [&](const auto& storage) -> Result<void> {
        using S = std::decay_t<decltype(storage)>;
        if constexpr (std::is_same_v<S, ShmStorage>) {
          return read_shm(buffer, storage, out);
        } else {
          return copy_mapped_rows(buffer, storage, out);
        }
      },
      buffer.storage);
  if (!r) return tl::unexpected(r.error());
  return out;
}

BgraFrame apply_upright_transform(BgraFrame picture, std::uint32_t transform) {
  // Only the low three bits count; an odd value marks the transforms that swap width and height.
  transform &= 7u;
  if (transform == 0) return picture;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t out_w = (transform & 1u) != 0 ? h : w;
  const std::size_t out_h = (transform & 1u) != 0 ? w : h;
  const bool odd = (transform & 1u) != 0;
  BgraFrame out;
  out.width = odd ? picture.height : picture.width;
  out.height = odd ? picture.width : picture.height;
  // The pixel count is unchanged, so the output needs as many bytes as the input.
  out.data.resize(picture.data.size());
  const auto* src = picture.data.data();
  auto* dst = out.data.data();
  // Source coordinate of output pixel (x, y), per transform.
  auto map = [&](std::size_t x, std::size_t y, std::size_t& sx, std::size_t& sy) {
    switch (transform) {
      // E.g. transform 1 on a 4x2 source gives a 2x4 output whose pixel (0,0) comes from source
      // (0,1), the bottom-left.
      case 1: sx = y; sy = h - 1 - x; break;
      case 2: sx = w - 1 - x; sy = h - 1 - y; break;
      case 3: sx = w - 1 - y; sy = x; break;
      case 4: sx = w - 1 - x; sy = y; break;
      case 5: sx = y; sy = x; break;
      case 6: sx = x; sy = h - 1 - y; break;
      default: sx = w - 1 - y; sy = h - 1 - x; break;  // 7
    }
  };
  // Walk the output in square tiles so the column-wise source walk of the rotations
  // stays within a few cache lines.
  constexpr std::size_t tile = 64;
  for (std::size_t ty = 0; ty < out_h; ty += tile) {
    const std::size_t ey = std::min(out_h, ty + tile);
    for (std::size_t tx = 0; tx < out_w; tx += tile) {
      const std::size_t ex = std::min(out_w, tx + tile);
      for (std::size_t y = ty; y < ey; ++y) {
        for (std::size_t x = tx; x < ex; ++x) {
          std::size_t sx = 0;
          std::size_t sy = 0;
          map(x, y, sx, sy);
          std::memcpy(dst + (y * out_w + x) * 4, src + (sy * w + sx) * 4, 4);
        }
      }
    }
  }
  return out;
}

std::optional<MappedPicture> mapped_picture(const FrameLease& lease) {
  const CaptureBuffer& buffer = lease.buffer();
  const auto* shm = std::get_if<ShmStorage>(&buffer.storage);
  // Only an shm buffer with a mapping, no transform and no byte swap can be viewed in place.
  if (shm == nullptr || !shm->mapping || (lease.transform() & 7u) != 0 || needs_swap(buffer.fourcc)) {
    return std::nullopt;
  }
  MappedPicture picture;
  picture.width = buffer.width & ~1u;
  picture.height = buffer.height & ~1u;
  const std::size_t row_bytes = std::size_t{picture.width} * 4;
  picture.stride = buffer.planes.empty() ? row_bytes : buffer.planes.front().stride;
  const std::size_t offset = buffer.planes.empty() ? 0 : buffer.planes.front().offset;
  // An empty picture, or a stride shorter than a row, gives no view.
  if (picture.width == 0 || picture.height == 0 || picture.stride < row_bytes) return std::nullopt;
  const std::size_t span = picture.stride * (picture.height - 1) + row_bytes;
  // The first test keeps size minus offset from wrapping, and comparing against that difference
  // avoids overflowing offset plus span.
  if (offset > shm->mapping->size || span > shm->mapping->size - offset) return std::nullopt;
  picture.bytes = std::span<const std::uint8_t>(shm->mapping->data + offset, span);
  return picture;
}

Result<BgraFrame> read_frame_upright(const FrameLease& lease, std::vector<std::uint8_t> reuse) {
  // Reads into the reused buffer first; any nonzero transform then builds a fresh buffer, so the
  // reuse saves an allocation only for untransformed frames.
  auto picture = read_frame(lease.buffer(), std::move(reuse));
  if (!picture) return picture;
  return apply_upright_transform(std::move(*picture), lease.transform());
}

}  // namespace hypr::capture
