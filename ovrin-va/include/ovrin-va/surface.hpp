#pragma once
// NV12 surfaces: creation, waiting, DRM PRIME export and copying back to memory.

#include <cstdint>
#include <vector>

#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/frames.hpp>

#include "ovrin-va/objects.hpp"

namespace ovrin::va {

// The usage hint a surface is created with.
enum class SurfaceUsage : std::uint8_t { Encoder = 0, Decoder = 1 };

[[nodiscard]] Result<VaSurface> create_va_surface(const SharedVaDisplay& display, std::uint32_t width,
                                                  std::uint32_t height, SurfaceUsage usage);
// `count` decoder surfaces; on a failure the ones made are released in creation order.
[[nodiscard]] Result<std::vector<VaSurface>> create_va_surfaces(const SharedVaDisplay& display, std::uint32_t count,
                                                                std::uint32_t width, std::uint32_t height);
// Waits until the driver has finished with the surface.
[[nodiscard]] Result<void> sync_va_surface(const VaSurface& surface);

struct PlaneLayout {
  std::size_t object = 0;  // index into ExportedSurface::fds
  std::uint32_t drm_format = 0;
  std::uint32_t offset = 0;
  std::uint32_t pitch = 0;

  friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};

struct ExportedSurface {
  std::vector<fd::UniqueFd> fds;  // one per object, closed with the record
  std::vector<std::uint32_t> object_sizes;
  std::vector<PlaneLayout> planes;  // every plane of every layer, layer by layer
  std::uint64_t modifier = 0;       // shared by all objects
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// DRM PRIME 2, read-write, separate layers. Objects with different modifiers, or one
// without a file descriptor, are refused (Unsupported) and every descriptor is closed.
[[nodiscard]] Result<ExportedSurface> export_va_surface(const VaSurface& surface);

// A surface's NV12 contents as two tight planes: luma width x height, interleaved chroma
// (width - width / 2) x 2 bytes by height - height / 2 rows (odd sizes round up).
struct SurfacePlanes {
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Copies the surface row by row (through a derived image on "iHD" drivers, a created
// one otherwise). No sync is made here.
[[nodiscard]] Result<SurfacePlanes> read_back_va_surface(const VaSurface& surface);

// The planes as an Nv12Frame, which holds exactly them for even sizes; an odd side has no
// Nv12Frame form (its chroma would lose a column or row) and is refused as Unsupported.
[[nodiscard]] Result<proto::Nv12Frame> to_nv12_frame(SurfacePlanes planes);

}  // namespace ovrin::va
