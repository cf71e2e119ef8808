/*
 * Checks the text of each Error kind. Every message starts with its component. Vulkan results that
 * have a description use it, others fall back to their enum name without the VK_ prefix, and
 * unknown numbers are printed as they are. A VA error also stays typed inside Error.
 */
#include "ovrin-vk/error.hpp"

#include <gtest/gtest.h>

namespace ovrin::vk {
namespace {

TEST(VkError, TextsNameTheComponentFirst) {
  const std::pair<Error, std::string_view> cases[] = {
      {Error::vk(VK_ERROR_OUT_OF_HOST_MEMORY), "vulkan: A host memory allocation has failed"},
      {Error::vk(VK_ERROR_UNKNOWN),
       "vulkan: An unknown error has occurred, due to an implementation or application bug"},
      {Error::vk(VK_INCOMPLETE), "vulkan: A return array was too small for the result"},
      {Error::vk(VK_ERROR_INVALID_EXTERNAL_HANDLE), "vulkan: ERROR_INVALID_EXTERNAL_HANDLE"},
      {Error::vk(VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR),
       "vulkan: ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR"},
      {Error::vk(static_cast<VkResult>(-4242)), "vulkan: unknown result -4242"},
      {Error::load("libvulkan.so.1: cannot open"), "vulkan loader: libvulkan.so.1: cannot open"},
      {Error::no_device("none"), "no suitable GPU: none"},
      {Error::unsupported("no memory type for DEVICE_LOCAL"),
       "unsupported: no memory type for DEVICE_LOCAL"},
      {Error::stream_size("odd"), "stream size: odd"},
      {Error::io("input length not divisible by 4"), "io: input length not divisible by 4"},
      {Error::va(va::VaError{va::VaError::NoDevice{"vaInitialize failed"}}),
       "va-api: no VA-API device: vaInitialize failed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(VkError, KeepsTheVaErrorTyped) {
  const Error error =
      Error::va(va::VaError{va::VaError::Unsupported{"no H.264 High decode entrypoint"}});
  ASSERT_NE(error.va_error(), nullptr);
  // A non-null result shows that the Unsupported alternative survived the wrapping, not just its
  // text.
  EXPECT_NE(error.va_error()->as<va::VaError::Unsupported>(), nullptr);
  // An error of another kind has no VA error to return.
  EXPECT_EQ(Error::io("x").va_error(), nullptr);
}

}  // namespace
}  // namespace ovrin::vk
