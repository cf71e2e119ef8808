/*
 * Opens a render node as a GBM device and allocates buffers on it that can be exported as dmabufs.
 * open_gbm_device must succeed first. allocate_gbm_buffer then creates the buffer object while
 * holding the device's mutex, so threads that share a device never create buffers on it at the
 * same time. It records the modifier, each plane's offset and stride, and an exported file
 * descriptor in the allocation.
 */
#include "hypr-capture/gbm.hpp"

#include <fcntl.h>
#include <gbm.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace hypr::capture {

GbmDevice::~GbmDevice() {
  if (device != nullptr) gbm_device_destroy(device);
}

void GbmBoDeleter::operator()(gbm_bo* bo) const noexcept { gbm_bo_destroy(bo); }

Result<SharedGbmDevice> open_gbm_device(const std::string& render_node) {
  auto dev = std::make_shared<GbmDevice>();
  dev->node.reset(::open(render_node.c_str(), O_RDWR | O_CLOEXEC));
  if (!dev->node.valid()) {
    return tl::unexpected(Error::gbm(fmt::format("open {}: {}", render_node, errno_text(errno))));
  }
  // gbm_create_device can fail without setting errno, so errno is cleared first and ENODEV is
  // reported when it stays zero.
  errno = 0;
  dev->device = gbm_create_device(dev->node.get());
  if (dev->device == nullptr) {
    const int err = errno != 0 ? errno : ENODEV;
    return tl::unexpected(Error::gbm(fmt::format("open {}: {}", render_node, errno_text(err))));
  }
  return dev;
}

std::string fourcc_text(std::uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // Bytes are taken lowest first, the order in which fourcc codes are packed.
    const auto c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    // Any byte outside printable ASCII makes the whole code print as hex instead, e.g. 1 gives
    // "0x00000001".
    if (c < 0x20 || c > 0x7e) return fmt::format("{:#010x}", fourcc);
    s.push_back(c);
  }
  return s;
}

Result<GbmAllocation> allocate_gbm_buffer(GbmDevice& device, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fourcc,
                                          std::span<const std::uint64_t> modifiers) {
  GbmAllocation out;
  {
    std::lock_guard lock(device.mutex);
    out.bo.reset(gbm_bo_create_with_modifiers2(device.device, width, height, fourcc, modifiers.data(),
                                               static_cast<unsigned>(modifiers.size()),
                                               GBM_BO_USE_RENDERING));
    // If the modifier list is refused, a linear buffer with no modifiers is tried. Only when both
    // attempts fail is it an error, reported as ENOMEM when errno says nothing.
    if (!out.bo) {
      errno = 0;
      out.bo.reset(gbm_bo_create(device.device, width, height, fourcc,
                                 GBM_BO_USE_RENDERING | GBM_BO_USE_LINEAR));
      if (!out.bo) {
        const int err = errno != 0 ? errno : ENOMEM;
        return tl::unexpected(Error::gbm(
            fmt::format("allocate {}x{} {}: {}", width, height, fourcc_text(fourcc), errno_text(err))));
      }
    }
  }
  gbm_bo* bo = out.bo.get();
  out.modifier = gbm_bo_get_modifier(bo);
  const int planes = gbm_bo_get_plane_count(bo);
  for (int p = 0; p < planes; ++p) {
    out.planes.push_back(BufferPlane{gbm_bo_get_offset(bo, p), gbm_bo_get_stride_for_plane(bo, p)});
  }
  // errno is cleared so that a stale value is not reported; EINVAL is used when the export leaves
  // it unset.
  errno = 0;
  const int fd = gbm_bo_get_fd(bo);
  if (fd < 0) {
    const int err = errno != 0 ? errno : EINVAL;
    return tl::unexpected(Error::gbm(fmt::format("export dmabuf: {}", errno_text(err))));
  }
  out.fd.reset(fd);
  return out;
}

}  // namespace hypr::capture
