/*
 * Opens a Vulkan device for compute and, when allowed, H.264 video encode, optionally paired with
 * a VA-API display on the same render node. open_gpu_context opens and queries the VA display
 * first, then open_vulkan runs the pipeline: create the instance, read a record for every physical
 * device, choose one, probe the encoder, create the device with compute and encode queues, and
 * load the device, video and external-memory functions. The resulting GpuContext is shared. Its
 * destructor waits for the device, destroys it and then destroys the instance. InstanceHolder owns
 * a fresh instance only until open_vulkan takes it over.
 */
#include "ovrin-vk/context.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <ovrin-log/log.hpp>
#include <string_view>

#include "log_targets.hpp"
#include "ovrin-vk/instance_watch.hpp"

namespace ovrin::vk {
namespace {

using ovrin::log::kv;

// Video queue-family properties are requested only from devices that list this extension.
constexpr std::string_view video_queue_extension = "VK_KHR_video_queue";

// Builds a log line. An absent encode entrypoint prints as none, and flag fields print in hex.
std::string caps_debug_text(const va::Caps& caps) {
  return fmt::format(
      "Caps {{ encode_entrypoint: {}, decode: {}, rate_control: {:#x}, packed_headers: {:#x}, "
      "max_width: {}, max_height: {} }}",
      caps.encode_entrypoint ? fmt::format("{}", *caps.encode_entrypoint) : "none", caps.decode,
      caps.rate_control, caps.packed_headers, caps.max_width, caps.max_height);
}

// The device number of the node, when its status can be read.
std::optional<NodeNumber> node_number(const std::string& path) {
  // When stat fails, the result is empty and no node filter is applied.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return NodeNumber{major(status.st_rdev), minor(status.st_rdev)};
}

// Uses the two-call count-then-fill pattern. VK_INCOMPLETE is accepted, and the vector is trimmed
// to the count the second call returned.
Result<std::vector<std::string>> device_extension_names(const InstanceFunctions& fns,
                                                        VkPhysicalDevice device) {
  std::uint32_t count = 0;
  if (auto ok = check(fns.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr));
      !ok) {
    return tl::unexpected(ok.error());
  }
  std::vector<VkExtensionProperties> properties(count);
  const VkResult listed =
      fns.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, properties.data());
  if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) return tl::unexpected(Error::vk(listed));
  properties.resize(count);
  std::vector<std::string> names;
  names.reserve(properties.size());
  for (const auto& p : properties) names.emplace_back(p.extensionName);
  return names;
}

// Reports no error. A device with no families gives an empty list, and the codec operations are 0
// when video is not queried.
std::vector<QueueFamilyRecord> queue_families(const InstanceFunctions& fns, VkPhysicalDevice device,
                                              bool video) {
  std::uint32_t count = 0;
  fns.vkGetPhysicalDeviceQueueFamilyProperties2(device, &count, nullptr);
  // Both vectors are sized before any pNext pointer is taken, so the pointers into
  // video_properties stay valid for the second query.
  std::vector<VkQueueFamilyVideoPropertiesKHR> video_properties(count);
  std::vector<VkQueueFamilyProperties2> properties(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    video_properties[i].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR;
    properties[i].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2;
    if (video) properties[i].pNext = &video_properties[i];
  }
  fns.vkGetPhysicalDeviceQueueFamilyProperties2(device, &count, properties.data());
  std::vector<QueueFamilyRecord> families;
  for (std::uint32_t i = 0; i < count; ++i) {
    families.push_back({properties[i].queueFamilyProperties.queueFlags,
                        properties[i].queueFamilyProperties.queueCount,
                        video ? video_properties[i].videoCodecOperations : 0});
  }
  return families;
}

// Fails only when the extension list cannot be read. The other queries return nothing to check.
Result<DeviceRecord> read_record(const InstanceFunctions& fns, VkPhysicalDevice device) {
  DeviceRecord record;
  auto extensions = device_extension_names(fns, device);
  if (!extensions) return tl::unexpected(extensions.error());
  record.extensions = std::move(*extensions);

  VkPhysicalDeviceDrmPropertiesEXT drm{};
  drm.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRM_PROPERTIES_EXT;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // Chaining the DRM record without the extension would be invalid usage.
  const bool has_drm = record.has_extension(drm_properties_extension);
  if (has_drm) properties.pNext = &drm;
  fns.vkGetPhysicalDeviceProperties2(device, &properties);
  record.api_version = properties.properties.apiVersion;
  if (has_drm && drm.hasRender) record.render_node = NodeNumber{drm.renderMajor, drm.renderMinor};
  if (has_drm && drm.hasPrimary)
    record.primary_node = NodeNumber{drm.primaryMajor, drm.primaryMinor};

  record.families = queue_families(fns, device, record.has_extension(video_queue_extension));

  // Vulkan 1.3 features are queried only on 1.3 devices. On older ones robust_image_access keeps
  // the value DeviceRecord gives it.
  if (record.api_version >= VK_API_VERSION_1_3) {
    VkPhysicalDeviceVulkan13Features features13{};
    features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &features13;
    fns.vkGetPhysicalDeviceFeatures2(device, &features);
    record.robust_image_access = features13.robustImageAccess == VK_TRUE;
  }
  return record;
}

// With no required extensions, as in open_compute_context, no external-memory functions are
// loaded.
struct OpenRequest {
  std::span<const std::string_view> required_extensions;
  std::optional<NodeNumber> node_filter;
  bool encode_allowed = false;
  va::SharedVaDisplay va_display;
  std::optional<va::Caps> va_caps;
};

Result<void> create_device(GpuContext& context, const DeviceRecord& record,
                           const std::vector<QueueRequest>& requests,
                           const std::vector<const char*>& extensions) {
  // Every queue request points at this two-entry array, so no request may ask for more than two
  // queues.
  const float priorities[2] = {1.0f, 1.0f};
  std::vector<VkDeviceQueueCreateInfo> queues;
  for (const QueueRequest& request : requests) {
    VkDeviceQueueCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    info.queueFamilyIndex = request.family;
    info.queueCount = request.count;
    info.pQueuePriorities = priorities;
    queues.push_back(info);
  }
  // Enables the wanted features by chaining the 1.3 feature struct to the 1.2 struct from the
  // device create info.
  const DeviceFeatures wanted = device_features(record);
  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  features12.timelineSemaphore = wanted.timeline_semaphore ? VK_TRUE : VK_FALSE;
  VkPhysicalDeviceVulkan13Features features13{};
  features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  features13.pNext = &features12;
  features13.synchronization2 = wanted.synchronization2 ? VK_TRUE : VK_FALSE;
  features13.robustImageAccess = wanted.robust_image_access ? VK_TRUE : VK_FALSE;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &features13;
  info.queueCreateInfoCount = static_cast<std::uint32_t>(queues.size());
  info.pQueueCreateInfos = queues.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  return check(context.instance_fns.vkCreateDevice(context.physical_device, &info, nullptr,
                                                   &context.device));
}

void read_names(GpuContext& context) {
  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &driver;
  context.instance_fns.vkGetPhysicalDeviceProperties2(context.physical_device, &properties);
  context.name = properties.properties.deviceName;
  context.driver = fmt::format("{} {}", driver.driverName, driver.driverInfo);
}

// Every early return drops the context, whose destructor destroys whatever device and instance it
// holds at that point.
Result<SharedGpuContext> open_vulkan(OpenRequest request) {
  auto context = std::make_shared<GpuContext>();
  context->va_display = std::move(request.va_display);
  context->va_caps = request.va_caps;
  auto instance = create_instance();
  if (!instance) return tl::unexpected(instance.error());
  // The context takes the instance over and destroys it on every later failure.
  context->loader = (*instance)->loader;
  context->instance_fns = (*instance)->fns;
  // Nulling the holder's handle keeps InstanceHolder's destructor from destroying the instance the
  // context now owns.
  context->instance = std::exchange((*instance)->instance, VK_NULL_HANDLE);

  auto devices = read_physical_devices(context->instance_fns, context->instance);
  if (!devices) return tl::unexpected(devices.error());
  const SelectionRules rules{request.required_extensions, request.node_filter,
                             request.encode_allowed};
  const auto choice = choose_device(devices->records, rules);
  if (!choice) return tl::unexpected(choice.error());
  // A reference into devices, valid for the rest of this function.
  const DeviceRecord& record = devices->records[choice->index];
  context->physical_device = devices->handles[choice->index];

  // A probe that finds nothing leaves encode empty, and the device is then created with compute
  // queues only.
  std::optional<VkEncoderProbe> probe;
  if (choice->encode_candidate)
    probe = probe_vk_video_encoder(context->instance_fns, context->physical_device);
  std::optional<EncodeQueues> encode;
  if (probe) {
    encode = EncodeQueues{*choice->encode_family,
                          encode_queue_count(record.families[*choice->encode_family].queue_count)};
  }
  // The probe result decides whether video encode extensions are requested.
  const auto extensions = device_extensions(record, request.required_extensions, probe.has_value());
  if (auto created = create_device(*context, record, queue_requests(choice->compute_family, encode),
                                   extensions);
      !created) {
    return tl::unexpected(created.error());
  }
  auto device_fns = load_device_functions(context->instance_fns, context->device);
  if (!device_fns) return tl::unexpected(device_fns.error());
  context->fns = *device_fns;

  context->compute_family = choice->compute_family;
  context->families.compute = choice->compute_family;
  context->robust_image_access = record.robust_image_access;
  read_names(*context);
  if (encode) context->families.encode = encode->family;
  log_device.info("vulkan device", kv("name", context->name), kv("driver", context->driver),
                  kv("families", debug_text(context->families)),
                  kv("robust_image_access", record.robust_image_access));

  if (encode) {
    log_device.info("vulkan video h264 encode",
                    kv("max", fmt::format("({}, {})", probe->max_coded_extent.width,
                                          probe->max_coded_extent.height)),
                    kv("queues", encode->count));
    VideoEncoderPart part;
    part.family = encode->family;
    part.probe = *probe;
    // Fetches one VkQueue for each index from 0 to count-1 of the encode family.
    for (std::uint32_t i = 0; i < encode->count; ++i) {
      VkQueue queue = VK_NULL_HANDLE;
      context->fns.vkGetDeviceQueue(context->device, encode->family, i, &queue);
      part.queues.push_back(queue);
    }
    auto video_fns = load_video_device_functions(context->instance_fns, context->device);
    if (!video_fns) return tl::unexpected(video_fns.error());
    part.functions = *video_fns;
    context->video_encoder = std::move(part);
  }

  // Compute work always uses queue 0 of the chosen compute family.
  context->fns.vkGetDeviceQueue(context->device, context->compute_family, 0,
                                &context->compute_queue);
  context->instance_fns.vkGetPhysicalDeviceMemoryProperties(context->physical_device,
                                                            &context->memory_properties);
  // External-memory functions are needed only when the dmabuf extensions were required, which is
  // the VA-API path.
  if (!request.required_extensions.empty()) {
    auto external = load_external_memory_functions(context->instance_fns, context->device);
    if (!external) return tl::unexpected(external.error());
    context->external_memory = *external;
  }
  context->foreign_family = foreign_family(record);
  return SharedGpuContext(std::move(context));
}

}  // namespace

std::string debug_text(const Families& families) {
  return fmt::format("Families {{ compute: {}, encode: {} }}", families.compute,
                     families.encode ? fmt::format("{}", *families.encode) : "none");
}

// Falls back to fetching vkDestroyDevice directly when device functions never loaded. Waiting for
// idle first keeps the device from being destroyed while work is pending. The instance goes last,
// after the device.
GpuContext::~GpuContext() {
  if (device != VK_NULL_HANDLE) {
    // A device whose functions failed to load still has to go.
    auto destroy = fns.vkDestroyDevice != nullptr
                       ? fns.vkDestroyDevice
                       : reinterpret_cast<PFN_vkDestroyDevice>(
                             instance_fns.vkGetDeviceProcAddr(device, "vkDestroyDevice"));
    if (fns.vkDeviceWaitIdle != nullptr) fns.vkDeviceWaitIdle(device);
    if (destroy != nullptr) destroy(device, nullptr);
  }
  destroy_instance(instance_fns, instance);
}

InstanceHolder::~InstanceHolder() { destroy_instance(fns, instance); }

// Loads the Vulkan library, creates the instance with any layers, extensions and pNext chain from
// the instance watch, then loads the instance functions. Without a watch, the additions are empty.
Result<std::unique_ptr<InstanceHolder>> create_instance() {
  auto holder = std::make_unique<InstanceHolder>();
  auto loader = load_vulkan();
  if (!loader) return tl::unexpected(loader.error());
  holder->loader = std::move(*loader);
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "ovrin";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  InstanceWatch* watch = instance_watch();
  const InstanceAdditions additions = watch != nullptr ? watch->additions() : InstanceAdditions{};
  info.pNext = additions.next;
  info.enabledLayerCount = static_cast<std::uint32_t>(additions.layers.size());
  info.ppEnabledLayerNames = additions.layers.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(additions.extensions.size());
  info.ppEnabledExtensionNames = additions.extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  if (auto ok = check(holder->loader->create_instance(&info, nullptr, &instance)); !ok) {
    return tl::unexpected(ok.error());
  }
  // Fetch vkDestroyInstance before anything can fail, so the holder can always clean up.
  holder->fns.vkDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(
      holder->loader->get_instance_proc_addr(instance, "vkDestroyInstance"));
  if (holder->fns.vkDestroyInstance == nullptr) {
    return tl::unexpected(Error::load("entry point vkDestroyInstance is missing"));
  }
  holder->instance = instance;
  // The watch is told about the new instance before the other instance functions are loaded.
  if (watch != nullptr) watch->created(*holder->loader, instance);
  auto fns = load_instance_functions(*holder->loader, instance);
  if (!fns) return tl::unexpected(fns.error());
  holder->fns = *fns;
  return holder;
}

// Uses the same two-call enumeration. A record that cannot be read fails the whole listing.
Result<PhysicalDevices> read_physical_devices(const InstanceFunctions& fns, VkInstance instance) {
  PhysicalDevices devices;
  std::uint32_t count = 0;
  if (auto ok = check(fns.vkEnumeratePhysicalDevices(instance, &count, nullptr)); !ok) {
    return tl::unexpected(ok.error());
  }
  devices.handles.resize(count);
  const VkResult listed = fns.vkEnumeratePhysicalDevices(instance, &count, devices.handles.data());
  if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) return tl::unexpected(Error::vk(listed));
  devices.handles.resize(count);
  for (VkPhysicalDevice handle : devices.handles) {
    auto record = read_record(fns, handle);
    if (!record) return tl::unexpected(record.error());
    devices.records.push_back(std::move(*record));
  }
  return devices;
}

Result<SharedGpuContext> open_gpu_context(const std::optional<std::string>& render_node,
                                          const va::VaApi& va_api) {
  // The default path only picks the VA display. The node filter is set only for an explicit render
  // node.
  const std::string path = render_node.value_or("/dev/dri/renderD128");
  auto display = va::open_va_display(path, va_api);
  if (!display) return tl::unexpected(Error::va(std::move(display.error())));
  auto caps = va::query_va_caps(**display);
  if (!caps) return tl::unexpected(Error::va(std::move(caps.error())));
  log_device.info("va-api driver", kv("vendor", (*display)->vendor),
                  kv("va_caps", caps_debug_text(*caps)));
  OpenRequest request;
  request.required_extensions = dmabuf_extensions;
  if (render_node) request.node_filter = node_number(*render_node);
  // The raw environment value goes to encode_allowed, and std::getenv gives null when the variable
  // is unset.
  request.encode_allowed = encode_allowed(std::getenv("OVRIN_VK_ENCODE"));
  request.va_display = std::move(*display);
  request.va_caps = *caps;
  return open_vulkan(std::move(request));
}

// No VA display, no required extensions, no node filter and encode not allowed.
Result<SharedGpuContext> open_compute_context() { return open_vulkan(OpenRequest{}); }

bool gpu_can_decode(const GpuContext& context) {
  // False for contexts opened without VA caps, such as compute-only ones.
  return context.va_caps && va::can_decode(*context.va_caps).has_value();
}

std::optional<VkEncoderSummary> describe_vk_encoder(const GpuContext& context) {
  if (!context.video_encoder) return std::nullopt;
  const VkEncoderProbe& probe = context.video_encoder->probe;
  // The queue count is the number of encode queues fetched when the device was opened.
  return VkEncoderSummary{std_header_name(probe.std_header),
                          std_header_version(probe.std_header.specVersion),
                          probe.max_coded_extent.width, probe.max_coded_extent.height,
                          context.video_encoder->queues.size()};
}

}  // namespace ovrin::vk
