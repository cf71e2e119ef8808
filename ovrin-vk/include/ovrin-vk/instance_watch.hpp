#pragma once
// A watcher of every Vulkan instance the process creates. The programs never install one;
// tests do, to run each instance under the validation layer with a messenger of their own.

#include <vector>

#include "ovrin-vk/loader.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

// What the watcher adds to an instance's creation.
struct InstanceAdditions {
  std::vector<const char*> layers;
  std::vector<const char*> extensions;
  // Put in front of the create info's own chain; it must stay valid until `created`.
  const void* next = nullptr;
};

class InstanceWatch {
 public:
  virtual ~InstanceWatch() = default;
  [[nodiscard]] virtual InstanceAdditions additions() = 0;
  // Right after a successful creation.
  virtual void created(const Loader& loader, VkInstance instance) = 0;
  // Right before the instance is destroyed; whatever `created` made on it goes here.
  virtual void destroying(VkInstance instance) = 0;
};

// Installs `watch` for the instances created from now on (nullptr removes it). The watch
// must outlive every instance created while it was installed.
void set_instance_watch(InstanceWatch* watch);
// The installed watch, or nullptr.
[[nodiscard]] InstanceWatch* instance_watch();

// vkDestroyInstance, after telling the installed watch (which ignores instances it never saw).
void destroy_instance(const InstanceFunctions& fns, VkInstance instance);

}  // namespace ovrin::vk
