// The validation run itself: misuse of the device fails the running test with the layer's
// message, so a test that passes here used the device correctly.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>

#include "device_support.hpp"
#include "validated_device.hpp"

namespace ovrin::vk {
namespace {

// Each case records one misuse into a fresh image. The layer's report must land in the intercepted
// failures, and the first of them must name the expected VUID or hazard.
TEST(VkValidation, MisuseFailsTheRunningTest) {
  OVRIN_VK_REQUIRE_DEVICE();
  struct Case {
    const char* name;
    std::function<void(GpuImage&, VkCommandBuffer, VkBuffer)> record;
    const char* reported;
  };
  const Case cases[] = {
      {"copy into an image never moved out of the undefined layout",
       [](GpuImage& image, VkCommandBuffer cmd, VkBuffer buffer) { record_copy_buffer_to_image(image, cmd, buffer); },
       "VUID-vkCmdCopyBufferToImage-dstImageLayout"},
      {"second copy without a barrier after the first",
       [](GpuImage& image, VkCommandBuffer cmd, VkBuffer buffer) {
         // Both calls write the image with no barrier between them, so the second write is the
         // hazard the layer reports.
         record_upload(image, cmd, buffer);
         record_copy_buffer_to_image(image, cmd, buffer);
       },
       "SYNC-HAZARD-WRITE-AFTER-WRITE"},
  };
  testing::Transfers transfers(gpu);
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // 8x8 pixels at 4 bytes each gives 256 bytes, enough for one full copy into the 8x8 image made
  // below.
  info.size = 8 * 8 * 4;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  auto buffer = create_host_buffer(gpu, info);
  ASSERT_TRUE(buffer) << buffer.error().message();
  for (const Case& c : cases) {
    // A new image for each case keeps one case's layout and writes from reaching the next.
    auto image = create_bgra_image(gpu, 8, 8);
    ASSERT_TRUE(image) << image.error().message();
    ::testing::TestPartResultArray failures;
    {
      // While this is in scope, failures from any thread are collected into `failures` instead of
      // failing the test. The scope ends before the checks below, so those checks report normally.
      const ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
      (void)submit_commands(transfers.commands, {}, {}, true, [&](VkCommandBuffer cmd) -> Result<void> {
        c.record(*image, cmd, buffer->buffer());
        return {};
      });
    }
    ASSERT_GE(failures.size(), 1) << c.name;
    EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr(c.reported)) << c.name;
  }
}

}  // namespace
}  // namespace ovrin::vk
