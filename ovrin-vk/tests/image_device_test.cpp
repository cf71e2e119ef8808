/*
 * Runs image helpers on a real device: host buffer mapping, BGRA picture upload and its length
 * check, capture format refusal, dmabuf export and import of display images, NV12 storage images,
 * and VA surface import against a fake VA-API. Tests that need only a device start with
 * OVRIN_VK_REQUIRE_DEVICE. The dmabuf tests go through dmabuf_device, which also requires
 * VK_EXT_external_memory_dma_buf on some device and honours OVRIN_TEST_RENDER_NODE. The VA tests
 * check that a failed import closes every exported descriptor and that export failures keep the Va
 * kind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <va/va.h>

#include <fmt/format.h>

#include <cstdint>
#include <ovrin-va/fake_va.hpp>
#include <vector>

#include "device_support.hpp"
#include "ovrin-vk/encode_pipeline.hpp"
#include "validated_device.hpp"

namespace ovrin::vk {
namespace {

constexpr const char* dmabuf_reason = "device lacks VK_EXT_external_memory_dma_buf";

TEST(VkImageDevice, HostBufferIsMappedWhole) {
  // The macro provides the `gpu` context used below.
  OVRIN_VK_REQUIRE_DEVICE();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = 1000;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  auto buffer = create_host_buffer(gpu, info);
  ASSERT_TRUE(buffer) << buffer.error().message();
  // bytes() spans all 1000 bytes, and the fill writes each of them through the mapping.
  EXPECT_EQ(buffer->bytes().size(), 1000u);
  std::fill(buffer->bytes().begin(), buffer->bytes().end(), 7);
}

// The upload image cannot be read back (it is only a copy destination and sampled); the
// split tests check what reaches the shader through this same upload.
TEST(VkImageDevice, UploadedPictureIsLeftAsACopyDestination) {
  OVRIN_VK_REQUIRE_DEVICE();
  testing::Transfers transfers(gpu);
  // Noise from seed 1 gives 33×17×4 = 2,244 bytes, matching the size passed.
  auto image = upload_bgra_picture(transfers.commands, testing::noise_bgra(33, 17, 1), 33, 17);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(image->width, 33u);
  EXPECT_EQ(image->height, 17u);
  EXPECT_EQ(image->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

// A picture of the wrong length is refused before the device would read past its end.
TEST(VkImageDevice, UploadRefusesAPictureOfTheWrongLength) {
  OVRIN_VK_REQUIRE_DEVICE();
  testing::Transfers transfers(gpu);
  // 33×17×4 = 2,244 bytes is the right length. One byte short, empty, and one pixel over are each
  // refused, with the length in the message.
  for (const std::size_t length : {std::size_t{33 * 17 * 4 - 1}, std::size_t{0}, std::size_t{33 * 17 * 4 + 4}}) {
    const std::vector<std::uint8_t> picture(length, 9);
    auto image = upload_bgra_picture(transfers.commands, picture, 33, 17);
    ASSERT_FALSE(image) << length;
    EXPECT_EQ(image.error().message(), fmt::format("stream size: picture of {} bytes for 33x17 BGRA", length));
  }
}

TEST(VkImageDevice, CaptureFormatIsCheckedFirst) {
  OVRIN_VK_REQUIRE_DEVICE();
  DmabufDesc desc;
  desc.width = 64;
  desc.height = 64;
  // No fd or stride is set: NV12 is refused on its fourcc before anything is imported.
  desc.fourcc = make_fourcc('N', 'V', '1', '2');
  EXPECT_EQ(import_dmabuf_image(gpu, desc).error().message(), "unsupported: capture format NV12");
}

// A context that imports dmabufs, or the reason there is none here.
testing::TestDevice dmabuf_device() {
  // A validation message goes in the second field; every other reason goes in the third.
  if (const std::string& missing = testing::validated_vulkan(); !missing.empty()) return {nullptr, missing, {}};
  auto instance = create_instance();
  if (!instance) return {nullptr, {}, "no Vulkan instance: " + instance.error().message()};
  const auto devices = read_physical_devices((*instance)->fns, (*instance)->instance);
  // The check looks at every device, not at the one the context below opens.
  const bool any =
      devices && std::any_of(devices->records.begin(), devices->records.end(), [](const auto& r) {
        return r.has_extension("VK_EXT_external_memory_dma_buf");
      });
  if (!any) return {nullptr, {}, dmabuf_reason};
  // When OVRIN_TEST_RENDER_NODE is set, it names the node to open; otherwise open_gpu_context gets
  // nullopt.
  const char* node = std::getenv("OVRIN_TEST_RENDER_NODE");
  auto context =
      open_gpu_context(node != nullptr ? std::optional<std::string>(node) : std::nullopt);
  if (!context) return {nullptr, {}, context.error().message()};
  return {std::move(*context), {}, {}};
}

TEST(VkImageDevice, DisplayImageExportsAndImportsAsDmabuf) {
  OVRIN_VK_REQUIRE(dmabuf_device());
  auto pool = create_display_pool(gpu, 2, 64, 32);
  ASSERT_TRUE(pool) << pool.error().message();
  const DmabufDesc desc = pool->front().dmabuf.desc;
  EXPECT_EQ(desc.fourcc, make_fourcc('X', 'R', '2', '4'));
  // Four bytes per pixel give at least 256 bytes per row; the stride may be larger.
  EXPECT_GE(desc.stride, 64u * 4);
  auto imported = import_dmabuf_image(gpu, desc);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(imported->layout, VK_IMAGE_LAYOUT_UNDEFINED);
}

TEST(VkImageDevice, Nv12StorageImageHasPlaneViews) {
  OVRIN_VK_REQUIRE(dmabuf_device());
  auto image = create_storage_image(gpu, 1920, 1080);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->plane_views.size(), 2u);
  EXPECT_EQ(image->format, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
}

}  // namespace
}  // namespace ovrin::vk

namespace ovrin::vk {
namespace {

// fcntl with F_GETFD returns -1 for a closed descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(VkImageDevice, VaSurfaceImportClosesEveryExport) {
  OVRIN_VK_REQUIRE_DEVICE();
  va::FakeVa fake;
  auto display = va::open_va_display("/dev/null", fake.api());
  ASSERT_TRUE(display) << display.error().text();
  auto surfaces = va::create_va_surfaces(*display, 2, 64, 32);
  ASSERT_TRUE(surfaces) << surfaces.error().text();
  // One object per plane, as drivers export decoder surfaces with separate layers.
  fake.prime.fourcc = VA_FOURCC_NV12;
  fake.prime.width = 64;
  fake.prime.height = 32;
  fake.prime.num_objects = 2;
  // Two memfd-backed objects of 2048 and 1024 bytes, one per plane.
  fake.prime.objects[0] = {va::FakeVa::new_memfd, 2048, 0};
  fake.prime.objects[1] = {va::FakeVa::new_memfd, 1024, 0};
  fake.prime.num_layers = 2;
  fake.prime.layers[0] = {0x20203852, 1, {0}, {0}, {64}};
  fake.prime.layers[1] = {0x38384752, 1, {1}, {0}, {64}};
  // A device without dmabuf import refuses the surfaces; nothing may stay open.
  const auto images = import_va_surfaces(gpu, *surfaces);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().kind(), Error::Kind::Unsupported) << images.error().message();
  // Both planes were exported before the refusal, and each of those descriptors must be closed
  // afterwards.
  ASSERT_EQ(fake.exported_fds.size(), 2u);
  for (const int fd : fake.exported_fds) EXPECT_FALSE(is_open(fd)) << fd;
}

TEST(VkImageDevice, FailedVaExportIsAVaError) {
  OVRIN_VK_REQUIRE_DEVICE();
  va::FakeVa fake;
  auto display = va::open_va_display("/dev/null", fake.api());
  ASSERT_TRUE(display) << display.error().text();
  auto surfaces = va::create_va_surfaces(*display, 1, 64, 32);
  ASSERT_TRUE(surfaces) << surfaces.error().text();
  // Only the export call fails, with VA_STATUS_ERROR_UNIMPLEMENTED; the error keeps the Va kind
  // and names the failing call first.
  fake.fail("vaExportSurfaceHandle", VA_STATUS_ERROR_UNIMPLEMENTED);
  const auto images = import_va_surfaces(gpu, *surfaces);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().kind(), Error::Kind::Va);
  EXPECT_TRUE(images.error().message().starts_with("va-api: vaExportSurfaceHandle: "))
      << images.error().message();
}

}  // namespace
}  // namespace ovrin::vk
