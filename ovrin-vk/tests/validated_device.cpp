/*
 * Prepares Vulkan for tests with the Khronos validation layer, doing the setup once per process.
 * validated_vulkan checks that the layer is listed, pins its library and installs a
 * ValidationWatch. From then on every instance gets the layer, synchronization validation and
 * debug messengers, and each warning or error fails the running test. compute_device builds the
 * shared compute context only after that check, so its instance is created under validation too.
 */
#include "validated_device.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "device_support.hpp"
#include "ovrin-vk/instance_watch.hpp"

namespace ovrin::vk::testing {
namespace {

constexpr const char* validation_layer = "VK_LAYER_KHRONOS_validation";

const char* severity_name(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
  // The messenger asks only for warnings and errors, so anything that is not an error is reported
  // as a warning.
  return severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warning";
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                          void* /*user*/) {
  const std::string text = fmt::format("vulkan validation {}: {}", severity_name(severity),
                                       data->pMessage != nullptr ? data->pMessage : "");
  // Inside a test the message becomes a failure of that test; outside any test the process ends
  // instead.
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << text;
  } else {
    // A shared device released after the last test: no test is left to fail.
    std::fprintf(stderr, "%s\n", text.c_str());
    // std::_Exit skips static destructors and exit handlers, and it ends with a failing status.
    std::_Exit(EXIT_FAILURE);
  }
  // Returning VK_FALSE tells the layer not to abort the call that caused the message.
  return VK_FALSE;  // the call that caused it goes on
}

VkDebugUtilsMessengerCreateInfoEXT messenger_info() {
  VkDebugUtilsMessengerCreateInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = on_message;
  return info;
}

// Puts the layer and a messenger on each instance. The messenger chained into the create
// info hears the instance's creation and destruction; the one made on the instance hears
// everything between.
class ValidationWatch final : public InstanceWatch {
 public:
  ValidationWatch() : messenger_info_(messenger_info()) {
    features_.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    // The validation features lead the chain handed to instance creation, with the messenger info
    // behind them.
    features_.pNext = &messenger_info_;
    features_.enabledValidationFeatureCount = 1;
    // Synchronization validation is the only extra feature enabled.
    features_.pEnabledValidationFeatures = &synchronization_;
  }

  InstanceAdditions additions() override {
    // These are the layer name, the two instance extensions the watch needs, and the head of the
    // pNext chain.
    return {{validation_layer}, {"VK_EXT_debug_utils", "VK_EXT_validation_features"}, &features_};
  }

  void created(const Loader& loader, VkInstance instance) override {
    // The create and destroy functions belong to the instance, so both are looked up on it. The
    // destroy function is stored for use in `destroying`.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        loader.get_instance_proc_addr(instance, "vkCreateDebugUtilsMessengerEXT"));
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        loader.get_instance_proc_addr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    if (create == nullptr || destroy == nullptr ||
        create(instance, &messenger_info_, nullptr, &messenger) != VK_SUCCESS) {
      ADD_FAILURE() << "the validated instance has no debug messenger";
      return;
    }
    // The lock guards the map of messengers, which both `created` and `destroying` touch.
    const std::lock_guard lock(mutex_);
    messengers_[instance] = {messenger, destroy};
  }

  void destroying(VkInstance instance) override {
    const std::lock_guard lock(mutex_);
    const auto found = messengers_.find(instance);
    // An instance whose messenger could not be made has no entry, and nothing is done for it.
    if (found == messengers_.end()) return;
    found->second.destroy(instance, found->second.messenger, nullptr);
    messengers_.erase(found);
  }

 private:
  struct Messenger {
    VkDebugUtilsMessengerEXT messenger;
    PFN_vkDestroyDebugUtilsMessengerEXT destroy;
  };

  VkDebugUtilsMessengerCreateInfoEXT messenger_info_;
  // Declared before `features_`, and like `messenger_info_` pointed at from it. The watch must
  // therefore outlive every instance that uses its chain.
  const VkValidationFeatureEnableEXT synchronization_ =
      VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  VkValidationFeaturesEXT features_{};
  std::mutex mutex_;
  std::map<VkInstance, Messenger> messengers_;
};

// Empty when the loader lists the validation layer.
std::string missing_layer() {
  auto loader = load_vulkan();
  if (!loader) {
    return fmt::format("no Vulkan loader ({}): install Debian's libvulkan1", loader.error().message());
  }
  auto enumerate = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
      (*loader)->get_instance_proc_addr(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties"));
  std::uint32_t count = 0;
  std::vector<VkLayerProperties> layers;
  // If the second call fails, the count is reset to zero. No layers are then listed, and the layer
  // is reported as missing.
  if (enumerate != nullptr && enumerate(&count, nullptr) == VK_SUCCESS) {
    layers.resize(count);
    if (enumerate(&count, layers.data()) != VK_SUCCESS) count = 0;
    layers.resize(count);
  }
  const bool listed = std::any_of(layers.begin(), layers.end(), [](const VkLayerProperties& layer) {
    return std::string_view(layer.layerName) == validation_layer;
  });
  if (listed) return {};
  return fmt::format(
      "the Vulkan validation layer {} is not installed: install Debian's vulkan-validationlayers",
      validation_layer);
}

}  // namespace

const std::string& validated_vulkan() {
  // The static lambda runs once per process, so the layer check and the watch install happen
  // exactly once.
  static const std::string missing = [] {
    prefer_lavapipe();
    std::string why = missing_layer();
    if (why.empty()) {
      // The loader unloads the layer with each instance; kept loaded, the memory it keeps
      // for the life of the process stays reachable, and the leak checker can name it.
      (void)::dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
      // The watch is handed over by pointer, so it is static in order to outlive every instance.
      static ValidationWatch watch;
      set_instance_watch(&watch);
    }
    return why;
  }();
  return missing;
}

const TestDevice& compute_device() {
  static const TestDevice device = []() -> TestDevice {
    // Without the validation layer the device is skipped with that message, and no instance is
    // opened.
    if (const std::string& missing = validated_vulkan(); !missing.empty()) return {nullptr, missing, {}};
    auto context = open_compute_context();
    if (!context) return {nullptr, {}, "no Vulkan device: " + context.error().message()};
    return {std::move(*context), {}, {}};
  }();
  return device;
}

}  // namespace ovrin::vk::testing
