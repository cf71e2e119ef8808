/*
 * Tests for loading the Vulkan library, opening a GPU context and choosing a device, and for the
 * command context that records and submits work. Error cases check both the kind and the exact
 * message each failure produces. A fake VA-API counts vaInitialize and vaTerminate, showing that a
 * failed device choice still releases the display it opened. Tests that need a Vulkan instance or
 * device skip themselves when the host has none, and the compute-only context is checked for
 * having no video encode or decode and no dmabuf export entry point.
 */
#include <gtest/gtest.h>

#include <ovrin-va/fake_va.hpp>

#include "ovrin-vk/commands.hpp"
#include "ovrin-vk/loader.hpp"
#include "validated_device.hpp"

namespace ovrin::vk {
namespace {

TEST(VkLoader, MissingLibraryOrEntryPointIsALoadError) {
  // The library name matches no file, so opening the library fails and must surface as a Load
  // error with the loader prefix.
  const auto missing = load_vulkan("libovrin-no-such-loader.so.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Load);
  EXPECT_TRUE(missing.error().message().starts_with("vulkan loader: "))
      << missing.error().message();
  // libm loads but does not export vkGetInstanceProcAddr, so this exercises the
  // missing-entry-point path.
  const auto not_vulkan = load_vulkan("libm.so.6");
  ASSERT_FALSE(not_vulkan);
  EXPECT_EQ(not_vulkan.error().message(),
            "vulkan loader: entry point vkGetInstanceProcAddr is missing");
}

TEST(VkContext, MissingRenderNodeIsAVaIoError) {
  // An absent render node is reported as a Va error whose message carries an io failure.
  const auto context = open_gpu_context(std::string("/nonexistent/dri/renderD199"));
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind(), Error::Kind::Va);
  EXPECT_TRUE(context.error().message().starts_with("va-api: io: ")) << context.error().message();
}

TEST(VkContext, FailedDeviceChoiceLetsTheVaDisplayGo) {
  OVRIN_VK_REQUIRE_VALIDATION();
  va::FakeVa fake;
  fake.offer_full_encoder(VAEntrypointEncSlice);
  // The fake ignores the node; /dev/null's device number matches no GPU.
  const auto context = open_gpu_context(std::string("/dev/null"), fake.api());
  ASSERT_FALSE(context);
  // vaInitialize and vaTerminate must each be seen exactly once: the display is opened, then
  // released after the device choice fails.
  EXPECT_EQ(fake.count("vaInitialize"), 1);
  EXPECT_EQ(fake.count("vaTerminate"), 1);
  // A host without a usable Vulkan loader fails earlier with a Load error, so the device-choice
  // message can only be checked when loading succeeded.
  if (context.error().kind() == Error::Kind::Load) GTEST_SKIP() << context.error().message();
  EXPECT_EQ(context.error().message(),
            "no suitable GPU: no Vulkan device with a compute queue and dmabuf import");
}

TEST(VkContext, DevicesWithoutDmabufImportAreNotSuitable) {
  OVRIN_VK_REQUIRE_VALIDATION();
  auto instance = create_instance();
  if (!instance) GTEST_SKIP() << "no Vulkan instance: " << instance.error().message();
  const auto devices = read_physical_devices((*instance)->fns, (*instance)->instance);
  ASSERT_TRUE(devices) << devices.error().message();
  // The check only means something when no device offers the dmabuf extension; otherwise the test
  // skips.
  if (devices->records.empty()) GTEST_SKIP() << "no Vulkan device";
  for (const DeviceRecord& record : devices->records) {
    if (record.has_extension("VK_EXT_external_memory_dma_buf")) {
      GTEST_SKIP() << "a device here imports dmabufs";
    }
  }
  // Choosing with the dmabuf extensions required must then find no device and give the
  // no-suitable-GPU message.
  const auto choice =
      choose_device(devices->records, SelectionRules{dmabuf_extensions, std::nullopt, true});
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message(),
            "no suitable GPU: no Vulkan device with a compute queue and dmabuf import");
}

TEST(VkContext, ComputeContextHasNoVaDisplayOrEncoder) {
  OVRIN_VK_REQUIRE_DEVICE();
  EXPECT_FALSE(gpu->name.empty());
  EXPECT_NE(gpu->compute_queue, VK_NULL_HANDLE);
  EXPECT_EQ(gpu->families.compute, gpu->compute_family);
  EXPECT_FALSE(gpu->families.encode);
  EXPECT_FALSE(gpu_can_decode(*gpu));
  EXPECT_FALSE(describe_vk_encoder(*gpu));
  EXPECT_GT(gpu->memory_properties.memoryTypeCount, 0u);
  EXPECT_EQ(gpu->external_memory.vkGetMemoryFdKHR, nullptr);  // no dmabuf extensions
  // The doubled braces are fmt escapes for literal braces; an empty encode family prints as
  // "none".
  EXPECT_EQ(debug_text(gpu->families),
            fmt::format("Families {{ compute: {}, encode: none }}", gpu->compute_family));
}

TEST(VkContext, CommandContextSubmitsAgainAfterEachRound) {
  OVRIN_VK_REQUIRE_DEVICE();
  auto commands = new_command_context(gpu, gpu->compute_family, gpu->compute_queue);
  ASSERT_TRUE(commands) << commands.error().message();
  int recorded = 0;
  for (int round = 0; round < 3; ++round) {
    const auto done =
        submit_commands(*commands, {}, {}, round != 1, [&](VkCommandBuffer) -> Result<void> {
          ++recorded;
          return {};
        });
    ASSERT_TRUE(done) << done.error().message();
  }
  EXPECT_EQ(recorded, 3);
  // A failing recording leaves the context able to submit (and to be destroyed).
  ASSERT_FALSE(submit_commands(*commands, {}, {}, true, [](VkCommandBuffer) -> Result<void> {
    return tl::unexpected(Error::io("x"));
  }));
  EXPECT_TRUE(
      submit_commands(*commands, {}, {}, true, [](VkCommandBuffer) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace ovrin::vk
