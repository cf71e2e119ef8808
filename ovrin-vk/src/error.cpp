/*
 * Turns Vulkan result codes and this library's error kinds into readable text. result_text first
 * looks a code up by offset in a table of core descriptions, then searches a code-to-name table of
 * extension results, and prints any other code as a number. Error::message puts a short tag for
 * the error's kind in front of the text: result_text's text for Vulkan failures, the nested VA-API
 * error's own text for Va failures, and the stored detail string for every other kind.
 */
#include "ovrin-vk/error.hpp"

#include <array>
#include <utility>

namespace ovrin::vk {
namespace {

// Indexed by result + 13.
constexpr std::array<std::string_view, 19> core_descriptions{
    "An unknown error has occurred, due to an implementation or application bug",
    "A pool allocation has failed due to fragmentation of the pool's memory",
    "A requested format is not supported on this device",
    "Too many objects of the type have already been created",
    "The requested version of Vulkan is not supported by the driver or is otherwise "
    "incompatible",
    "A requested feature is not supported",
    "A requested extension is not supported",
    "A requested layer is not present or could not be loaded",
    "Mapping of a memory object has failed",
    "The logical or physical device has been lost",
    "Initialization of an object could not be completed for implementation-specific reasons",
    "A device memory allocation has failed",
    "A host memory allocation has failed",
    "Command completed successfully",
    "A fence or query has not yet completed",
    "A wait operation has not completed in the specified time",
    "An event is signaled",
    "An event is unsignaled",
    "A return array was too small for the result",
};

// result_text searches this table in order after the core range. Its entries give the result's
// name without the VK_ prefix, not a sentence. A code that is missing here and lies outside the
// core range prints as "unknown result" followed by the number.
constexpr std::pair<int, std::string_view> extension_names[] = {
    {-1000000000, "ERROR_SURFACE_LOST_KHR"},
    {-1000000001, "ERROR_NATIVE_WINDOW_IN_USE_KHR"},
    {1000001003, "SUBOPTIMAL_KHR"},
    {-1000001004, "ERROR_OUT_OF_DATE_KHR"},
    {-1000003001, "ERROR_INCOMPATIBLE_DISPLAY_KHR"},
    {-1000011001, "ERROR_VALIDATION_FAILED_EXT"},
    {-1000012000, "ERROR_INVALID_SHADER_NV"},
    {-1000023000, "ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR"},
    {-1000023001, "ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR"},
    {-1000023002, "ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR"},
    {-1000023003, "ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR"},
    {-1000023004, "ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR"},
    {-1000023005, "ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR"},
    {-1000069000, "ERROR_OUT_OF_POOL_MEMORY"},
    {-1000072003, "ERROR_INVALID_EXTERNAL_HANDLE"},
    {-1000158000, "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
    {-1000161000, "ERROR_FRAGMENTATION"},
    {-1000174001, "ERROR_NOT_PERMITTED_KHR"},
    {-1000255000, "ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
    {-1000257000, "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
    {1000268000, "THREAD_IDLE_KHR"},
    {1000268001, "THREAD_DONE_KHR"},
    {1000268002, "OPERATION_DEFERRED_KHR"},
    {1000268003, "OPERATION_NOT_DEFERRED_KHR"},
    {1000297000, "PIPELINE_COMPILE_REQUIRED"},
    {-1000299000, "ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR"},
    {-1000338000, "ERROR_COMPRESSION_EXHAUSTED_EXT"},
};

}  // namespace

std::string result_text(VkResult result) {
  const int code = static_cast<int>(result);
  // The core codes -13 through 5 map onto the 19 descriptions at index code + 13. VK_SUCCESS (0)
  // lands at index 13, "Command completed successfully", -13 lands at index 0, and VK_INCOMPLETE
  // (5) lands at index 18, the last entry.
  if (code >= -13 && code <= 5)
    return std::string(core_descriptions[static_cast<std::size_t>(code + 13)]);
  for (const auto& [value, name] : extension_names) {
    if (value == code) return std::string(name);
  }
  // This is reached only when neither table knows the code, so the caller still gets the raw value
  // to look up.
  return fmt::format("unknown result {}", code);
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Vk:
      return "vulkan: " + result_text(result_);
    case Kind::Load:
      return "vulkan loader: " + detail_;
    case Kind::NoDevice:
      return "no suitable GPU: " + detail_;
    case Kind::Unsupported:
      return "unsupported: " + detail_;
    case Kind::StreamSize:
      return "stream size: " + detail_;
    case Kind::Va:
      // A Va error that carries no VA-API error object yields only the prefix.
      return "va-api: " + (va_ ? va_->text() : std::string());
    case Kind::Io:
      return "io: " + detail_;
  }
  // This is reached only when kind_ holds a value outside the listed kinds, and it returns an
  // empty string.
  return {};
}

}  // namespace ovrin::vk
