#pragma once
// The GPU context: a VA display and a Vulkan 1.3 device on one render node, shared by
// reference count with everything made from it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ovrin-va/display.hpp>
#include <string>
#include <vector>

#include "ovrin-vk/error.hpp"
#include "ovrin-vk/loader.hpp"
#include "ovrin-vk/selection.hpp"
#include "ovrin-vk/vkenc.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

struct Families {
  std::uint32_t compute = 0;
  std::optional<std::uint32_t> encode;  // absent without a Vulkan Video encoder
};

// "Families { compute: 0, encode: none }", as logged.
[[nodiscard]] std::string debug_text(const Families& families);

struct VideoEncoderPart {
  std::vector<VkQueue> queues;  // one or two, from the encode family
  std::uint32_t family = 0;
  VideoDeviceFunctions functions;
  VkEncoderProbe probe;
};

// Opened once, then only read, from any thread. Destroying it waits for the device to go
// idle, destroys the device and the instance, then lets go of the VA display and the
// loader.
struct GpuContext {
  GpuContext() = default;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;
  ~GpuContext();

  std::shared_ptr<const Loader> loader;
  va::SharedVaDisplay va_display;  // absent in the compute-only context
  std::optional<va::Caps> va_caps;
  InstanceFunctions instance_fns;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  DeviceFunctions fns;
  VkDevice device = VK_NULL_HANDLE;
  ExternalMemoryFunctions external_memory;  // null in the compute-only context
  std::string name;
  std::string driver;
  std::optional<VideoEncoderPart> video_encoder;
  VkQueue compute_queue = VK_NULL_HANDLE;
  Families families;
  std::uint32_t compute_family = 0;
  std::uint32_t foreign_family = VK_QUEUE_FAMILY_EXTERNAL;
  bool robust_image_access = false;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  // Held around every queue submission: owners on different threads share the queues,
  // and Vulkan forbids overlapping submissions to one queue.
  mutable std::mutex submit_lock;
};

using SharedGpuContext = std::shared_ptr<const GpuContext>;

// Opens the VA display on `render_node` ("/dev/dri/renderD128" when absent) and a Vulkan
// device on the same GPU with a compute queue, dmabuf import and, when offered and not
// turned off by OVRIN_VK_ENCODE=0, a Vulkan Video H.264 encoder. `va_api` is libva itself
// except in tests.
[[nodiscard]] Result<SharedGpuContext> open_gpu_context(
    const std::optional<std::string>& render_node, const va::VaApi& va_api = va::libva_api());

// The same loader, instance, features and compute queue, on the first device with a
// compute family: no VA display, no dmabuf extensions, no video encoder. For tests and
// benchmarks on devices without dmabuf import.
[[nodiscard]] Result<SharedGpuContext> open_compute_context();

// True when the VA capabilities pass the H.264 High decode check.
[[nodiscard]] bool gpu_can_decode(const GpuContext& context);

struct VkEncoderSummary {
  std::string name;
  std::string version;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::size_t queues = 0;
};

[[nodiscard]] std::optional<VkEncoderSummary> describe_vk_encoder(const GpuContext& context);

// What each physical device offers, in the driver's order. The DRM properties are read
// only from devices that list "VK_EXT_physical_device_drm", the video properties only from
// devices that list "VK_KHR_video_queue" and the 1.3 features only from 1.3 devices.
struct PhysicalDevices {
  std::vector<VkPhysicalDevice> handles;
  std::vector<DeviceRecord> records;
};
[[nodiscard]] Result<PhysicalDevices> read_physical_devices(const InstanceFunctions& fns,
                                                            VkInstance instance);

// The loader and a bare Vulkan 1.3 instance, destroyed with the returned holder; what
// read_physical_devices needs.
struct InstanceHolder {
  InstanceHolder() = default;
  InstanceHolder(InstanceHolder&&) = delete;
  ~InstanceHolder();
  std::shared_ptr<const Loader> loader;
  InstanceFunctions fns;
  VkInstance instance = VK_NULL_HANDLE;
};
[[nodiscard]] Result<std::unique_ptr<InstanceHolder>> create_instance();

}  // namespace ovrin::vk
