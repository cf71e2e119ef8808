/*
 * Creates NV12 VA surfaces and gets their content out of the driver, either as exported DRM PRIME
 * file descriptors with plane layouts or as tightly packed luma and chroma copies. Read-back first
 * obtains a VAImage, derived or created and filled depending on the vendor string. An ImageGuard
 * then owns the image, so each later return unmaps and destroys it. to_nv12_frame repackages
 * even-sized read-backs by moving their vectors.
 */
#include "ovrin-va/surface.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <va/va_drmcommon.h>

namespace ovrin::va {
namespace {

VASurfaceAttrib int_attribute(VASurfaceAttribType type, std::int32_t value) {
  VASurfaceAttrib attribute{};
  attribute.type = type;
  attribute.flags = VA_SURFACE_ATTRIB_SETTABLE;
  attribute.value.type = VAGenericValueTypeInteger;
  attribute.value.value.i = value;
  return attribute;
}

// The image a read-back works on: unmapped (when mapped) and destroyed on every exit.
class ImageGuard {
 public:
  ImageGuard(SharedVaDisplay display, VAImage image) : display_(std::move(display)), image_(image) {}
  // Copying is deleted so the image is destroyed exactly once.
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;
  // Unmapping comes before destroying the image, and both results are ignored. mapped_ is set only
  // by a successful map.
  ~ImageGuard() {
    const VaDisplay& d = *display_;
    if (mapped_ != nullptr) d.api.unmap_buffer(d.handle, image_.buf);
    d.api.destroy_image(d.handle, image_.image_id);
  }

  Result<const std::uint8_t*> map() {
    const VaDisplay& d = *display_;
    void* data = nullptr;
    if (auto ok = va_check(d.api.map_buffer(d.handle, image_.buf, &data), "vaMapBuffer", d.api); !ok) {
      return tl::unexpected(ok.error());
    }
    mapped_ = static_cast<const std::uint8_t*>(data);
    return mapped_;
  }
  [[nodiscard]] const VAImage& image() const { return image_; }

 private:
  SharedVaDisplay display_;
  VAImage image_;
  const std::uint8_t* mapped_ = nullptr;
};

// Copies rows row_bytes wide out of a pitched image and drops any padding beyond row_bytes, so out
// ends up exactly row_bytes * rows long.
void copy_rows(const std::uint8_t* source, std::uint32_t offset, std::uint32_t pitch, std::size_t row_bytes,
               std::size_t rows, std::vector<std::uint8_t>& out) {
  out.resize(row_bytes * rows);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(out.data() + r * row_bytes, source + offset + r * pitch, row_bytes);
}

}  // namespace

Result<VaSurface> create_va_surface(const SharedVaDisplay& display, std::uint32_t width, std::uint32_t height,
                                    SurfaceUsage usage) {
  const VaDisplay& d = *display;
  // The usage hint is computed from SurfaceUsage's numeric value, so the order of that enum
  // decides the hint passed to the driver.
  std::array<VASurfaceAttrib, 2> attributes{
      int_attribute(VASurfaceAttribPixelFormat, static_cast<std::int32_t>(VA_FOURCC_NV12)),
      int_attribute(VASurfaceAttribUsageHint, 2 - static_cast<std::int32_t>(usage)),
  };
  VASurfaceID id = VA_INVALID_SURFACE;
  auto ok = va_check(d.api.create_surfaces(d.handle, VA_RT_FORMAT_YUV420, width, height, &id, 1, attributes.data(),
                                           static_cast<unsigned>(attributes.size())),
                     "vaCreateSurfaces", d.api);
  if (!ok) return tl::unexpected(ok.error());
  return VaSurface{VaObject<DestroySurface>(display, id), width, height};
}

Result<std::vector<VaSurface>> create_va_surfaces(const SharedVaDisplay& display, std::uint32_t count,
                                                  std::uint32_t width, std::uint32_t height) {
  std::vector<VaSurface> surfaces;
  surfaces.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto surface = create_va_surface(display, width, height, SurfaceUsage::Decoder);
    // Surfaces already made are released before the error returns, so no partial vector reaches
    // the caller.
    if (!surface) {
      for (VaSurface& made : surfaces) made.object.reset();  // in creation order
      return tl::unexpected(surface.error());
    }
    surfaces.push_back(std::move(*surface));
  }
  return surfaces;
}

Result<void> sync_va_surface(const VaSurface& surface) {
  const VaDisplay& d = *surface.display();
  return va_check(d.api.sync_surface(d.handle, surface.id()), "vaSyncSurface", d.api);
}

Result<ExportedSurface> export_va_surface(const VaSurface& surface) {
  const VaDisplay& d = *surface.display();
  VADRMPRIMESurfaceDescriptor descriptor{};
  // Every slot is preset to -1, so any object the driver leaves unfilled reads as missing.
  for (auto& object : descriptor.objects) object.fd = -1;
  auto ok = va_check(d.api.export_surface_handle(d.handle, surface.id(), VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                                                 VA_EXPORT_SURFACE_READ_WRITE | VA_EXPORT_SURFACE_SEPARATE_LAYERS,
                                                 &descriptor),
                     "vaExportSurfaceHandle", d.api);
  if (!ok) return tl::unexpected(ok.error());

  ExportedSurface out;
  // At most the descriptor's four object slots are read.
  const std::uint32_t objects = std::min<std::uint32_t>(descriptor.num_objects, 4);
  bool missing_fd = false;
  // Every fd read here is moved into out before either check below, so an early return closes them
  // along with out.
  for (std::uint32_t i = 0; i < objects; ++i) {
    out.fds.emplace_back(descriptor.objects[i].fd);
    out.object_sizes.push_back(descriptor.objects[i].size);
    missing_fd = missing_fd || descriptor.objects[i].fd < 0;
  }
  // A descriptor with no objects reports modifier 0.
  out.modifier = objects == 0 ? 0 : descriptor.objects[0].drm_format_modifier;
  for (std::uint32_t i = 0; i < objects; ++i) {
    if (descriptor.objects[i].drm_format_modifier != out.modifier) {
      return unsupported("exported surface objects carry different modifiers");  // `out` closes the fds
    }
  }
  // A driver breaking libva's contract: an object that cannot be imported anywhere.
  for (std::uint32_t i = 0; missing_fd && i < objects; ++i) {
    if (descriptor.objects[i].fd < 0) {
      return unsupported(fmt::format("exported surface object {} has no file descriptor", i));
    }
  }
  // Planes from up to four layers, up to four per layer, are flattened in layer order, and each
  // carries its layer's DRM format. object_index links a plane back to an entry of fds.
  for (std::uint32_t l = 0; l < std::min<std::uint32_t>(descriptor.num_layers, 4); ++l) {
    const auto& layer = descriptor.layers[l];
    for (std::uint32_t p = 0; p < std::min<std::uint32_t>(layer.num_planes, 4); ++p) {
      out.planes.push_back(PlaneLayout{layer.object_index[p], layer.drm_format, layer.offset[p], layer.pitch[p]});
    }
  }
  out.fourcc = descriptor.fourcc;
  out.width = descriptor.width;
  out.height = descriptor.height;
  return out;
}

Result<SurfacePlanes> read_back_va_surface(const VaSurface& surface) {
  const VaDisplay& d = *surface.display();
  VAImage image{};
  // Intel's iHD driver reads back through a derived image; others copy into a new one.
  const bool derive = d.vendor.find("iHD") != std::string::npos;
  // A derived image maps the surface memory itself, so the vaGetImage copy is needed only on the
  // created-image path.
  if (derive) {
    auto ok = va_check(d.api.derive_image(d.handle, surface.id(), &image), "vaDeriveImage", d.api);
    if (!ok) return tl::unexpected(ok.error());
  } else {
    VAImageFormat format{};
    format.fourcc = VA_FOURCC_NV12;
    format.byte_order = VA_LSB_FIRST;
    format.bits_per_pixel = 12;
    auto ok = va_check(d.api.create_image(d.handle, &format, static_cast<int>(surface.width),
                                          static_cast<int>(surface.height), &image),
                       "vaCreateImage", d.api);
    if (!ok) return tl::unexpected(ok.error());
  }
  // Created only after the image exists. From here on, every return destroys the image, and unmaps
  // it first if it was mapped.
  ImageGuard guard(surface.display(), image);
  if (!derive) {
    auto ok = va_check(d.api.get_image(d.handle, surface.id(), 0, 0, surface.width, surface.height, image.image_id),
                       "vaGetImage", d.api);
    if (!ok) return tl::unexpected(ok.error());
  }
  auto mapped = guard.map();
  if (!mapped) return tl::unexpected(mapped.error());

  SurfacePlanes planes;
  planes.width = surface.width;
  planes.height = surface.height;
  const std::size_t w = surface.width;
  const std::size_t h = surface.height;
  copy_rows(*mapped, image.offsets[0], image.pitches[0], w, h, planes.luma);
  // NV12 chroma interleaves U and V at half resolution rounded up. Width 1921 gives (1921 - 960) *
  // 2 = 1922 bytes per row, and height 1081 gives 541 rows.
  copy_rows(*mapped, image.offsets[1], image.pitches[1], (w - w / 2) * 2, h - h / 2, planes.chroma);
  return planes;
}

Result<proto::Nv12Frame> to_nv12_frame(SurfacePlanes planes) {
  // Only even sides convert. planes is taken by value, so both of its vectors move into the frame
  // without a copy.
  if (planes.width % 2 != 0 || planes.height % 2 != 0) {
    return unsupported(fmt::format("{}x{} read-back has no Nv12Frame form (odd side)", planes.width, planes.height));
  }
  proto::Nv12Frame frame;
  frame.y = std::move(planes.luma);
  frame.uv = std::move(planes.chroma);
  frame.width = planes.width;
  frame.height = planes.height;
  return frame;
}

}  // namespace ovrin::va
