/*
 * Opens the Vulkan library with dlopen and resolves entry points in stages. load_vulkan gets
 * vkGetInstanceProcAddr and vkCreateInstance. load_instance_functions then resolves instance-level
 * functions for a created instance through that loader. The device loaders resolve through that
 * instance's vkGetDeviceProcAddr. A required pointer that comes back null turns the whole call
 * into a load error naming it, while the video instance functions may stay null.
 */
#include "ovrin-vk/loader.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace ovrin::vk {
namespace {

tl::unexpected<Error> missing(const char* name) {
  return tl::unexpected(Error::load(fmt::format("entry point {} is missing", name)));
}

}  // namespace

// Closing the handle unloads the library, so every pointer resolved through this loader is
// unusable afterwards.
Loader::~Loader() { ::dlclose(handle_); }

Result<std::shared_ptr<const Loader>> load_vulkan(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror can return null, so the library name serves as the fallback message.
    return tl::unexpected(Error::load(why != nullptr ? why : library + " cannot be loaded"));
  }
  // Wrapping the handle first means the early returns below destroy the loader and close the
  // library instead of leaking it.
  std::shared_ptr<Loader> loader(new Loader(handle));
  // dlsym hands back an object pointer; the loader guarantees it is this function.
  loader->get_instance_proc_addr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(handle, "vkGetInstanceProcAddr"));
  if (loader->get_instance_proc_addr == nullptr) return missing("vkGetInstanceProcAddr");
  loader->create_instance = reinterpret_cast<PFN_vkCreateInstance>(
      loader->get_instance_proc_addr(VK_NULL_HANDLE, "vkCreateInstance"));
  if (loader->create_instance == nullptr) return missing("vkCreateInstance");
  return loader;
}

Result<InstanceFunctions> load_instance_functions(const Loader& loader, VkInstance instance) {
  InstanceFunctions fns;
// OVRIN_VK_INSTANCE_FUNCTIONS expands this once per listed name, so the first null pointer stops
// loading and reports that name.
#define OVRIN_VK_LOAD(name)                                                                \
  fns.name = reinterpret_cast<PFN_##name>(loader.get_instance_proc_addr(instance, #name)); \
  if (fns.name == nullptr) return missing(#name);
  OVRIN_VK_INSTANCE_FUNCTIONS(OVRIN_VK_LOAD)
#undef OVRIN_VK_LOAD
#define OVRIN_VK_LOAD_OPTIONAL(name) \
  fns.name = reinterpret_cast<PFN_##name>(loader.get_instance_proc_addr(instance, #name));
  OVRIN_VK_INSTANCE_VIDEO_FUNCTIONS(OVRIN_VK_LOAD_OPTIONAL)
#undef OVRIN_VK_LOAD_OPTIONAL
  return fns;
}

// Shared by the three device loaders below; device functions come from the instance's
// vkGetDeviceProcAddr for the given device.
#define OVRIN_VK_LOAD_DEVICE(name)                                                      \
  fns.name = reinterpret_cast<PFN_##name>(instance.vkGetDeviceProcAddr(device, #name)); \
  if (fns.name == nullptr) return missing(#name);

Result<DeviceFunctions> load_device_functions(const InstanceFunctions& instance, VkDevice device) {
  DeviceFunctions fns;
  OVRIN_VK_DEVICE_FUNCTIONS(OVRIN_VK_LOAD_DEVICE)
  return fns;
}

Result<ExternalMemoryFunctions> load_external_memory_functions(const InstanceFunctions& instance,
                                                               VkDevice device) {
  ExternalMemoryFunctions fns;
  OVRIN_VK_EXTERNAL_MEMORY_FUNCTIONS(OVRIN_VK_LOAD_DEVICE)
  return fns;
}

Result<VideoDeviceFunctions> load_video_device_functions(const InstanceFunctions& instance,
                                                         VkDevice device) {
  VideoDeviceFunctions fns;
  OVRIN_VK_VIDEO_DEVICE_FUNCTIONS(OVRIN_VK_LOAD_DEVICE)
  return fns;
}

#undef OVRIN_VK_LOAD_DEVICE

}  // namespace ovrin::vk
