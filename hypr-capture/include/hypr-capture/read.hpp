#pragma once
// Reading a captured buffer into a packed B G R A picture on the CPU, on the caller's
// thread. The lease keeps the slot busy, so the compositor never writes while we read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <ovrin-proto/frames.hpp>

#include "hypr-capture/buffer.hpp"
#include "hypr-capture/error.hpp"
#include "hypr-capture/lease.hpp"

namespace hypr::capture {

// A tightly packed picture: width*height pixels of B, G, R, A bytes, rows without gaps.
using BgraFrame = ovrin::proto::BgraFrame;

// Reads the buffer at its size rounded down to even sides, in B G R A byte order whatever
// the buffer's format. Fails with Gbm or Io. Given `reuse` (an earlier picture's memory),
// the picture is read into it, so a reader that hands each picture's memory back neither
// allocates nor clears a frame's worth of memory per frame.
[[nodiscard]] Result<BgraFrame> read_frame(const CaptureBuffer& buffer, std::vector<std::uint8_t> reuse = {});

// read_frame, then turned upright by the lease's output transform.
[[nodiscard]] Result<BgraFrame> read_frame_upright(const FrameLease& lease, std::vector<std::uint8_t> reuse = {});

// A captured picture where it lies in memory: `height` rows of `width` B G R A pixels,
// each row starting `stride` bytes after the one before; `bytes` runs from the first
// row's start to the last row's end.
struct MappedPicture {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// What read_frame_upright would give, without copying it, where the buffer allows: a
// wl_shm buffer mapped into memory, already in B G R A byte order and upright. Nothing
// for a dmabuf, a buffer read through its file, a BGR format or a turned output (read
// those with read_frame_upright). The bytes are valid while the lease lives.
[[nodiscard]] std::optional<MappedPicture> mapped_picture(const FrameLease& lease);

// Turns a picture by a wl_output transform (only its low three bits count).
[[nodiscard]] BgraFrame apply_upright_transform(BgraFrame picture, std::uint32_t transform);

}  // namespace hypr::capture
