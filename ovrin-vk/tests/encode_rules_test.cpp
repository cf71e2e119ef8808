/*
 * Checks how the encoder backend is chosen from VA-API and Vulkan Video abilities, the size checks
 * that run before any backend is tried, and how ImageCache reuses and flushes imported images.
 * VA-API is chosen whenever it can encode. Vulkan Video is chosen only when VA-API refuses and a
 * Vulkan maximum is known. ImageCache is driven through a fake importer that counts imports and
 * idle waits and fails on request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovrin-vk/encode_pipeline.hpp"

namespace ovrin::vk {
namespace {

EncoderAbilities abilities(bool va, std::uint32_t va_width, std::uint32_t va_height,
                           std::optional<VkExtent2D> vk) {
  // When va is true, va_can_encode keeps its default; when false, it holds an Unsupported VA error
  // that names the missing entrypoint.
  EncoderAbilities a;
  if (!va) a.va_can_encode = tl::unexpected(Error::va(va::VaError{va::VaError::Unsupported{"no H.264 High encode entrypoint"}}));
  a.va_max_width = va_width;
  a.va_max_height = va_height;
  a.vk_max = vk;
  return a;
}

TEST(EncoderBackendChoice, VaFirstVulkanVideoOnlyInItsPlace) {
  struct Case {
    EncoderAbilities abilities;
    EncoderBackendKind kind;
    std::string_view name;
    bool can_encode;
    std::pair<std::uint32_t, std::uint32_t> max;
  };
  // A VA maximum of 0×0 falls back to 4096×4096. With neither backend, the name is "none",
  // encoding is refused and the maximum stays 4096×4096. Once Vulkan Video takes over, the VA
  // maximum is ignored.
  const Case cases[] = {
      {abilities(true, 3840, 2160, VkExtent2D{4096, 4096}), EncoderBackendKind::VaApi, "va-api", true, {3840, 2160}},
      {abilities(true, 0, 0, std::nullopt), EncoderBackendKind::VaApi, "va-api", true, {4096, 4096}},
      {abilities(false, 0, 0, std::nullopt), EncoderBackendKind::VaApi, "none", false, {4096, 4096}},
      {abilities(false, 4096, 4096, VkExtent2D{4096, 2304}), EncoderBackendKind::VulkanVideo, "vulkan video", true,
       {4096, 2304}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_encoder_backend(c.abilities), c.kind) << c.name;
    EXPECT_EQ(encoder_backend_name(c.abilities), c.name);
    EXPECT_EQ(gpu_can_encode(c.abilities), c.can_encode) << c.name;
    EXPECT_EQ(encoder_max_size(c.abilities), c.max) << c.name;
  }
}

TEST(GpuEncoderCreation, OddOrEmptySizesFailBeforeAnyBackend) {
  // A context without VA-API or a device: any backend attempt would fail differently.
  const auto context = std::make_shared<GpuContext>();
  // Zero and odd widths or heights are all refused with the same unsupported text, built from the
  // size.
  for (const auto& [width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1080}, {1921, 1080}, {1920, 1081}, {1920, 0}}) {
    auto encoder = new_gpu_encoder(context, {width, height, 8'000'000, 60, 100}, true);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().message(),
              "unsupported: " + std::to_string(width) + "x" + std::to_string(height) +
                  " is not an even, non-zero size");
  }
}

TEST(GpuEncoderCreation, WithoutEitherEncoderTheVaRefusalComesBack) {
  const auto context = std::make_shared<GpuContext>();
  // A default GpuContext reports no backend, and creating an encoder returns the VA refusal
  // itself, still typed and with its text.
  EXPECT_EQ(encoder_backend_name(*context), "none");
  EXPECT_FALSE(gpu_can_encode(*context));
  auto encoder = new_gpu_encoder(context, {1920, 1080, 8'000'000, 60, 100}, false);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().kind(), Error::Kind::Va);
  ASSERT_NE(encoder.error().va_error(), nullptr);
  EXPECT_NE(encoder.error().message().find("no H.264 High encode entrypoint"), std::string::npos);
}

// Stands in for the GPU: counts imports and fence waits, fails on request.
struct FakeImporter final : ImageImporter<int> {
  // Returns the descriptor's fd as the image, so a test can tell which buffer an entry came from.
  Result<int> import_image(const DmabufDesc& desc) override {
    ++imports;
    if (fail_import) return tl::unexpected(Error::vk(VK_ERROR_INVALID_EXTERNAL_HANDLE));
    return desc.fd;
  }
  Result<void> wait_idle() override {
    ++waits;
    if (fail_wait) return tl::unexpected(Error::vk(VK_ERROR_DEVICE_LOST));
    return {};
  }
  int imports = 0;
  int waits = 0;
  bool fail_import = false;
  bool fail_wait = false;
};

DmabufDesc buffer(int fd) {
  DmabufDesc desc;
  desc.fd = fd;
  return desc;
}

TEST(ImageCache, ARingOfEightImportsOnceAndANinthFlushes) {
  ImageCache<int> cache;
  FakeImporter importer;
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t id = 0; id < 8; ++id) {
      // Three rounds over ids 0 to 7 make 24 lookups, but only the first round imports.
      auto image = cache.find_or_import(id, buffer(static_cast<int>(id) + 100), importer);
      ASSERT_TRUE(image);
      EXPECT_EQ(**image, static_cast<int>(id) + 100);
    }
  }
  EXPECT_EQ(importer.imports, 8);
  EXPECT_EQ(importer.waits, 0);
  EXPECT_EQ(cache.size(), 8u);

  // A ninth id finds the cache full: there is one idle wait, the old entries are dropped and only
  // 42 remains.
  ASSERT_TRUE(cache.find_or_import(42, buffer(142), importer));
  EXPECT_EQ(importer.waits, 1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(42));
}

TEST(ImageCache, FailuresLeaveTheCacheAsItWas) {
  ImageCache<int> cache;
  FakeImporter importer;
  for (std::uint64_t id = 0; id < 8; ++id) ASSERT_TRUE(cache.find_or_import(id, buffer(1), importer));

  importer.fail_import = true;
  // A failed import at a full cache leaves all 8 entries in place.
  auto refused = cache.find_or_import(9, buffer(9), importer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().result(), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_EQ(cache.size(), 8u);

  importer.fail_import = false;
  importer.fail_wait = true;
  const int imports = importer.imports;
  // A failed idle wait stops before any import and keeps the 8 entries.
  auto lost = cache.find_or_import(9, buffer(9), importer);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().result(), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(importer.imports, imports);  // nothing imported after a failed wait
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_TRUE(cache.find_or_import(3, buffer(3), importer));  // a known one needs no wait
}

}  // namespace
}  // namespace ovrin::vk
