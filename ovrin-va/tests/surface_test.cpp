/*
 * Exercises the VA wrapper (display, surfaces, configs, contexts, buffers, export, read-back)
 * against FakeVa, which records created objects, calls and destroys and can make a named call
 * fail. The VaObjects fixture opens a display through the fake before each test. After each test
 * it drops the display and requires no live objects, no destroys the fake flagged as bad, and the
 * display destroyed last. Two further suites check libva structure sizes and default_bitrate.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "ovrin-va/fake_va.hpp"
#include "ovrin-va/fit.hpp"
#include "ovrin-va/surface.hpp"

namespace ovrin::va {
namespace {

// Only EBADF from F_GETFD means closed; any other result counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class VaObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_va_display("/dev/null", fake.api());
    ASSERT_TRUE(opened);
    display = *opened;
  }
  // The display is dropped first so its own destruction is recorded and every object made from it
  // must already be gone.
  void TearDown() override {
    display.reset();
    EXPECT_EQ(fake.alive(), std::vector<std::string>{});
    EXPECT_EQ(fake.bad_destroys, std::vector<std::string>{});
    EXPECT_EQ(fake.destroyed.back(), "display");
  }
  // The result is unwrapped without a check, so creation must succeed.
  VaSurface surface(std::uint32_t width, std::uint32_t height) {
    return *create_va_surface(display, width, height, SurfaceUsage::Decoder);
  }

  FakeVa fake;
  SharedVaDisplay display;
};

TEST_F(VaObjects, SurfacesAreNv12WithTheirUsageHint) {
  auto encoder_surface = create_va_surface(display, 64, 32, SurfaceUsage::Encoder);
  auto decoder_surface = create_va_surface(display, 64, 32, SurfaceUsage::Decoder);
  ASSERT_TRUE(encoder_surface && decoder_surface);
  // Usage hint 2 is libva's encoder hint and 1 its decoder hint.
  for (const auto& [id, hint] : {std::pair{encoder_surface->id(), 2}, std::pair{decoder_surface->id(), 1}}) {
    const FakeVa::Surface& made = fake.surfaces.at(id);
    EXPECT_EQ(made.format, VA_RT_FORMAT_YUV420);
    ASSERT_EQ(made.attributes.size(), 2u);
    EXPECT_EQ(made.attributes[0].type, VASurfaceAttribPixelFormat);
    EXPECT_EQ(made.attributes[0].value.value.i, static_cast<std::int32_t>(VA_FOURCC_NV12));
    EXPECT_EQ(made.attributes[1].type, VASurfaceAttribUsageHint);
    EXPECT_EQ(made.attributes[1].value.value.i, hint);
    EXPECT_EQ(made.attributes[1].flags, static_cast<std::uint32_t>(VA_SURFACE_ATTRIB_SETTABLE));
  }
}

TEST_F(VaObjects, FailedPoolReleasesWhatItMade) {
  // As the expected destroys show, the third surface creation fails; the two already made are
  // destroyed and no pool is returned.
  fake.fail("vaCreateSurfaces", VA_STATUS_ERROR_ALLOCATION_FAILED, 3);
  auto pool = create_va_surfaces(display, 4, 64, 64);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().as<VaError::Va>()->call, "vaCreateSurfaces");
  EXPECT_EQ(fake.destroyed, (std::vector<std::string>{"surface 1", "surface 2"}));
}

TEST_F(VaObjects, CodedSegmentsSkipANullBuffer) {
  // The null segment adds no bytes, but its status is still combined: 0x100 | 0x1 | 0x20 = 0x121.
  fake.coded_segments = {{std::vector<std::uint8_t>{1, 2}, 0x100}, {std::nullopt, 0x1}, {std::vector<std::uint8_t>{3}, 0x20}};
  auto config = create_va_config(display, VAProfileH264High, VAEntrypointEncSlice, {});
  auto context = create_va_context(*config, 64, 64, {});
  auto buffer = create_coded_buffer(*context, 4096);
  ASSERT_TRUE(buffer);
  auto coded = map_coded_buffer(*buffer);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(coded->status, 0x121u);
  // Each map is paired with one unmap.
  EXPECT_EQ(fake.count("vaUnmapBuffer"), 1);

  // With no segments the result is empty with status 0, not an error.
  fake.coded_segments.clear();
  coded = map_coded_buffer(*buffer);
  ASSERT_TRUE(coded);
  EXPECT_TRUE(coded->bytes.empty());
  EXPECT_EQ(coded->status, 0u);

  // A failing sync or map is reported under that call's name.
  fake.fail("vaSyncBuffer", VA_STATUS_ERROR_TIMEDOUT);
  EXPECT_EQ(map_coded_buffer(*buffer).error().as<VaError::Va>()->call, "vaSyncBuffer");
  fake.fail("vaMapBuffer", VA_STATUS_ERROR_INVALID_BUFFER);
  EXPECT_EQ(map_coded_buffer(*buffer).error().as<VaError::Va>()->call, "vaMapBuffer");
}

TEST_F(VaObjects, RenderStopsAtAFailedBeginOrRender) {
  auto config = create_va_config(display, VAProfileH264High, VAEntrypointEncSlice, {});
  const VaSurface target = surface(16, 16);
  const std::array<const VaSurface*, 1> targets{&target};
  auto context = create_va_context(*config, 16, 16, targets);
  ASSERT_TRUE(context);
  EXPECT_EQ(fake.contexts.at(context->id()).targets, std::vector<VASurfaceID>{target.id()});
  std::vector<VaBuffer> buffers;
  buffers.push_back(*create_va_buffer(*context, VAEncSliceParameterBufferType, std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(render_va_picture(*context, target, buffers));
  EXPECT_EQ(fake.pictures.back().buffers, std::vector<VABufferID>{buffers[0].id()});
  // When begin or render fails, vaEndPicture is not called, so its count stays the same.
  for (const char* call : {"vaBeginPicture", "vaRenderPicture"}) {
    fake.fail(call, VA_STATUS_ERROR_OPERATION_FAILED);
    const int ends = fake.count("vaEndPicture");
    EXPECT_EQ(render_va_picture(*context, target, buffers).error().as<VaError::Va>()->call, call);
    EXPECT_EQ(fake.count("vaEndPicture"), ends);
  }
}

TEST_F(VaObjects, MiscBufferIsTheTypeThenTheStructure) {
  auto config = create_va_config(display, VAProfileH264High, VAEntrypointEncSlice, {});
  auto context = create_va_context(*config, 16, 16, {});
  VAEncMiscParameterHRD hrd{};
  hrd.buffer_size = 7;
  auto buffer = create_misc_buffer(*context, VAEncMiscParameterTypeHRD, hrd);
  ASSERT_TRUE(buffer);
  const auto& made = fake.buffers.at(buffer->id());
  EXPECT_EQ(made.type, VAEncMiscParameterBufferType);
  // The misc buffer holds the 4-byte type followed by the 24-byte HRD structure. buffer_size
  // follows the 4-byte initial_buffer_fullness, so its low byte lands at 4 + 4 = 8.
  ASSERT_EQ(made.data.size(), 28u);
  EXPECT_EQ(made.data[0], VAEncMiscParameterTypeHRD);
  EXPECT_EQ(made.data[8], 7);
}

TEST_F(VaObjects, ExportTakesTheDescriptorsAndLayers) {
  const VaSurface s = surface(64, 32);
  fake.prime.fourcc = VA_FOURCC_NV12;
  fake.prime.width = 64;
  fake.prime.height = 32;
  fake.prime.num_objects = 1;
  fake.prime.objects[0] = {FakeVa::new_memfd, 8192, 0x0100000000000001};
  fake.prime.num_layers = 2;
  fake.prime.layers[0] = {0x20203852, 1, {0}, {0}, {64}};
  fake.prime.layers[1] = {0x38384752, 1, {0}, {2048}, {64}};
  // The record takes the exported descriptors, and each layer becomes a plane holding its object
  // index, fourcc, offset and pitch.
  auto exported = export_va_surface(s);
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->fds.size(), 1u);
  EXPECT_EQ(exported->object_sizes, std::vector<std::uint32_t>{8192});
  EXPECT_EQ(exported->modifier, 0x0100000000000001u);
  EXPECT_EQ(exported->planes, (std::vector<PlaneLayout>{{0, 0x20203852, 0, 64}, {0, 0x38384752, 2048, 64}}));
  EXPECT_EQ(exported->width, 64u);
  const int fd = exported->fds[0].get();
  EXPECT_TRUE(is_open(fd));
  // Replacing the record destroys it, which must close the descriptor it owns.
  exported = tl::unexpected(VaError{VaError::NoDevice{}});
  EXPECT_FALSE(is_open(fd)) << "closed with the record";
}

TEST_F(VaObjects, RefusedExportsCloseEveryDescriptor) {
  const VaSurface s = surface(64, 32);
  fake.prime.num_objects = 2;
  fake.prime.objects[0] = {FakeVa::new_memfd, 4096, 1};
  fake.prime.objects[1] = {FakeVa::new_memfd, 4096, 2};
  auto mixed = export_va_surface(s);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "unsupported: exported surface objects carry different modifiers");

  fake.prime.objects[1] = {-1, 4096, 1};
  auto missing = export_va_surface(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unsupported: exported surface object 1 has no file descriptor");

  // The two exports handed out three descriptors, two and then one, and each refusal must close
  // the ones it received.
  ASSERT_EQ(fake.exported_fds.size(), 3u);
  for (const int fd : fake.exported_fds) EXPECT_FALSE(is_open(fd)) << fd;

  fake.fail("vaExportSurfaceHandle", VA_STATUS_ERROR_UNSUPPORTED_MEMORY_TYPE);
  EXPECT_EQ(export_va_surface(s).error().as<VaError::Va>()->call, "vaExportSurfaceHandle");
}

TEST_F(VaObjects, ReadBackCopiesTightPlanesOnBothPaths) {
  // Both driver names must give the same tight planes; only the iHD name goes through
  // vaDeriveImage.
  for (const char* vendor : {"Intel iHD driver", "Mesa Gallium driver"}) {
    SCOPED_TRACE(vendor);
    fake.vendor = vendor;
    auto opened = open_va_display("/dev/null", fake.api());
    const VaSurface s = *create_va_surface(*opened, 7, 5, SurfaceUsage::Encoder);
    const int derived = fake.count("vaDeriveImage");
    const int unmapped = fake.count("vaUnmapBuffer");
    const int released = fake.count("vaDestroyImage");
    auto planes = read_back_va_surface(s);
    ASSERT_TRUE(planes) << planes.error().text();
    EXPECT_EQ(fake.count("vaDeriveImage") - derived, std::string(vendor).find("iHD") != std::string::npos ? 1 : 0);
    // Tight planes drop the pitch: 7 x 5 = 35 luma bytes. Chroma has 3 rows, as 5 rounded up and
    // halved, of 8 bytes, as 7 rounded up to even, giving 24.
    ASSERT_EQ(planes->luma.size(), 35u);
    ASSERT_EQ(planes->chroma.size(), 24u);
    // The fake's image: pitch 10, luma at 5, chroma at 5 + 10 x 5 + 7.
    EXPECT_EQ(planes->luma[7], FakeVa::image_byte(5 + 10));
    // Chroma row 1, byte 3, is read from the chroma start 62, plus the pitch 10, plus 3.
    EXPECT_EQ(planes->chroma[8 + 3], FakeVa::image_byte(62 + 10 + 3));
    EXPECT_EQ(fake.count("vaUnmapBuffer"), unmapped + 1);
    EXPECT_EQ(fake.count("vaDestroyImage"), released + 1);

    const int destroyed = fake.count("vaDestroyImage");
    fake.fail("vaMapBuffer", VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(read_back_va_surface(s).error().as<VaError::Va>()->call, "vaMapBuffer");
    EXPECT_EQ(fake.count("vaDestroyImage"), destroyed + 1) << "the image is released when mapping fails";
  }
  // A plain Mesa name takes the non-derive path, where vaGetImage fails and the image must still
  // be destroyed.
  fake.vendor = "Mesa";
  auto opened = open_va_display("/dev/null", fake.api());
  const VaSurface s = *create_va_surface(*opened, 8, 4, SurfaceUsage::Encoder);
  fake.fail("vaGetImage", VA_STATUS_ERROR_OPERATION_FAILED);
  const int destroyed = fake.count("vaDestroyImage");
  EXPECT_EQ(read_back_va_surface(s).error().as<VaError::Va>()->call, "vaGetImage");
  EXPECT_EQ(fake.count("vaDestroyImage"), destroyed + 1);
}

TEST_F(VaObjects, EvenReadBacksBecomeNv12Frames) {
  const VaSurface even = surface(8, 4);
  auto frame = to_nv12_frame(*read_back_va_surface(even));
  ASSERT_TRUE(frame);
  // 8 x 4 luma is 32 bytes; interleaved chroma is 2 rows of 8, giving 16.
  EXPECT_EQ(frame->y.size(), 32u);
  EXPECT_EQ(frame->uv.size(), 16u);
  EXPECT_EQ(frame->width, 8u);
  const VaSurface odd = surface(7, 5);
  EXPECT_EQ(to_nv12_frame(*read_back_va_surface(odd)).error().text(),
            "unsupported: 7x5 read-back has no Nv12Frame form (odd side)");
}

TEST_F(VaObjects, FailedCreationNamesTheCallWithItsStatusInHex) {
  fake.fail("vaCreateConfig", 12);
  auto config = create_va_config(display, VAProfileH264High, VAEntrypointEncSlice, {});
  ASSERT_FALSE(config);
  // The status appears both as libva's text and in hex: 12 is 0xc.
  EXPECT_EQ(config.error().text(), fmt::format("vaCreateConfig: {} (0xc)", vaErrorStr(12)));
}

// These are libva's structure sizes. Each misc buffer is a 4-byte type plus its structure: 24
// bytes for frame rate and HRD, and 60 for rate control.
TEST(VaParameterBuffers, StructureSizesAsTheDriverExpects) {
  EXPECT_EQ(sizeof(VAPictureParameterBufferH264), 672u);
  EXPECT_EQ(sizeof(VAIQMatrixBufferH264), 240u);
  EXPECT_EQ(sizeof(VASliceParameterBufferH264), 3128u);
  EXPECT_EQ(sizeof(std::uint32_t) + sizeof(VAEncMiscParameterFrameRate), 28u);
  EXPECT_EQ(sizeof(std::uint32_t) + sizeof(VAEncMiscParameterHRD), 28u);
  EXPECT_EQ(sizeof(std::uint32_t) + sizeof(VAEncMiscParameterRateControl), 64u);
}

TEST(DefaultBitrate, Table) {
  // The rate is width x height x fps / 10: 1920 x 1080 x 60 = 124416000, divided by 10.
  EXPECT_EQ(default_bitrate(1920, 1080, 60), 12441600u);
  EXPECT_EQ(default_bitrate(3840, 2160, 60), 49766400u);
  // The 8K product exceeds the cap, so 80000000 is returned.
  EXPECT_EQ(default_bitrate(7680, 4320, 60), 80000000u);
  // 65535^3 overflows 32 bits, yet the result is still the cap.
  EXPECT_EQ(default_bitrate(65535, 65535, 65535), 80000000u) << "no 32-bit overflow";
}

}  // namespace
}  // namespace ovrin::va
