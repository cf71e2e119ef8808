#pragma once
// GBM on the render node: the device shared by every dmabuf of a capture thread, and
// the buffer objects of a dmabuf ring.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "hypr-capture/error.hpp"
#include "ovrin-fd/unique_fd.hpp"

struct gbm_device;
struct gbm_bo;

namespace hypr::capture {

// A GBM device with the render node it was opened on. Shared by the thread and every
// dmabuf buffer; `mutex` is held around buffer creation and around CPU mapping.
struct GbmDevice {
  GbmDevice() = default;
  GbmDevice(const GbmDevice&) = delete;
  GbmDevice& operator=(const GbmDevice&) = delete;
  ~GbmDevice();

  std::mutex mutex;
  ovrin::fd::UniqueFd node;
  gbm_device* device = nullptr;
};

using SharedGbmDevice = std::shared_ptr<GbmDevice>;

// Opens `render_node` read-write and creates a GBM device on it.
// Fails with Gbm "open {}: {}".
[[nodiscard]] Result<SharedGbmDevice> open_gbm_device(const std::string& render_node);

struct GbmBoDeleter {
  void operator()(gbm_bo* bo) const noexcept;
};
using GbmBoPtr = std::unique_ptr<gbm_bo, GbmBoDeleter>;

struct BufferPlane {
  std::uint32_t offset;
  std::uint32_t stride;
  bool operator==(const BufferPlane&) const = default;
};

// One allocated buffer object with what the compositor needs to import it.
struct GbmAllocation {
  GbmBoPtr bo;
  std::uint64_t modifier = 0;
  std::vector<BufferPlane> planes;
  ovrin::fd::UniqueFd fd;  // the exported dmabuf, one for all planes
};

// Creates a buffer object with the given modifiers, else a linear one, and exports it.
// Fails with Gbm "allocate {}x{} {}: {}".
[[nodiscard]] Result<GbmAllocation> allocate_gbm_buffer(GbmDevice& device, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t fourcc,
                                                        std::span<const std::uint64_t> modifiers);

// "XR24" and the like; unprintable codes as hexadecimal.
[[nodiscard]] std::string fourcc_text(std::uint32_t fourcc);

}  // namespace hypr::capture
