/*
 * Holds one process-wide InstanceWatch pointer in an atomic, so any thread can set or read it, and
 * tells the watch before any instance is destroyed.
 */
#include "ovrin-vk/instance_watch.hpp"

#include <atomic>

namespace ovrin::vk {
namespace {

std::atomic<InstanceWatch*> installed{nullptr};

}  // namespace

void set_instance_watch(InstanceWatch* watch) { installed.store(watch); }

InstanceWatch* instance_watch() { return installed.load(); }

void destroy_instance(const InstanceFunctions& fns, VkInstance instance) {
  if (instance == VK_NULL_HANDLE) return;
  // The watch runs before vkDestroyInstance, while the handle is still valid.
  if (InstanceWatch* watch = instance_watch()) watch->destroying(instance);
  fns.vkDestroyInstance(instance, nullptr);
}

}  // namespace ovrin::vk
