// The encode and decode pipelines on a whole GPU: VA-API or Vulkan Video for encoding,
// VA-API for decoding, dmabuf hand-offs between them and Vulkan. Skipped, with the reason,
// on machines without such a GPU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ovrin-vk/decode_pipeline.hpp"
#include "ovrin-vk/encode_pipeline.hpp"
#include "validated_device.hpp"

namespace ovrin::vk {
namespace {

// Builds the shared GPU record once, on the first call, through a function-local static; later
// calls return the same record. A missing validation layer and an unsuitable GPU are reported in
// different fields of the record, with no context in either case.
const testing::TestDevice& full_gpu() {
  static const testing::TestDevice gpu = []() -> testing::TestDevice {
    // Checked first because validated_vulkan installs the validation watch, which must be in place
    // before open_gpu_context creates its instance.
    if (const std::string& missing = testing::validated_vulkan(); !missing.empty()) return {nullptr, missing, {}};
    // When the variable is unset, nullopt is passed and open_gpu_context picks the GPU itself.
    const char* node = std::getenv("OVRIN_RENDER_NODE");
    auto context = open_gpu_context(node != nullptr ? std::optional<std::string>(node) : std::nullopt);
    if (!context) return {nullptr, {}, "no GPU with VA-API and dmabuf import: " + context.error().message()};
    // The encoder is checked before the decoder, so a GPU lacking both is skipped with the encoder
    // reason.
    if (!gpu_can_encode(**context)) return {nullptr, {}, "the GPU has no usable H.264 encoder"};
    if (!gpu_can_decode(**context)) return {nullptr, {}, "the GPU has no VA-API H.264 decoder"};
    return {*context, {}, {}};
  }();
  return gpu;
}

// The tests below use `gpu`, which is not declared in them, so this macro must bring it into scope
// before any test body touches it.
#define REQUIRE_FULL_GPU() OVRIN_VK_REQUIRE(full_gpu())

// Soft colour bands with a sharp square: enough structure to see a wrong plane.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height) {
  // Four bytes per pixel in B, G, R, A order. The size_t cast is made before multiplying, so 640
  // by 360 gives 921600 bytes without 32-bit arithmetic.
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &bgra[(std::size_t{y} * width + x) * 4];
      // The bounds are strict, so at 640 by 360 the square covers x from 161 to 319 and y from 91
      // to 179.
      const bool square = x > width / 4 && x < width / 2 && y > height / 4 && y < height / 2;
      // The ramp never reaches 255: at x = 639 of 640, 639 * 255 / 640 is 254.
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = square ? 240 : static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = static_cast<std::uint8_t>(square ? 30 : 128);
      pixel[3] = 255;
    }
  }
  return bgra;
}

double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    // Only the first three bytes of each pixel are compared, so alpha is ignored. `b` must be at
    // least as long as `a`.
    for (std::size_t c = 0; c < 3; ++c) sum += std::abs(int{a[i + c]} - int{b[i + c]});
  }
  // The mean is taken per colour channel, so the divisor is the pixel count times three.
  return sum / static_cast<double>(a.size() / 4 * 3);
}

TEST(GpuPipelines, Dual420RoundTripAndZoom) {
  REQUIRE_FULL_GPU();
  constexpr std::uint32_t width = 640, height = 360;
  // With the last argument true, each frame carries an `aux` stream as well as `main` (checked
  // below). The decoder is also created with true, so that it takes both.
  auto encoder = new_gpu_encoder(gpu, {width, height, 20'000'000, 60, 100}, true);
  ASSERT_TRUE(encoder) << encoder.error().message();
  auto decoder = new_gpu_decoder(gpu, true, width, height);
  ASSERT_TRUE(decoder) << decoder.error().message();

  const auto picture = test_picture(width, height);
  auto frame = upload_cpu_frame(*encoder, picture, false);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_TRUE(frame->keyframe);
  ASSERT_TRUE(frame->aux);
  auto pixels = decode_and_read_back(*decoder, frame->main, *frame->aux);
  ASSERT_TRUE(pixels) << pixels.error().message();
  ASSERT_TRUE(*pixels);
  ASSERT_EQ((*pixels)->size(), picture.size());
  // The bound is on the 0 to 255 scale and allows for lossy coding.
  EXPECT_LT(mean_difference(**pixels, picture), 8.0);

  // Zoom 2 doubles both output sides, so the next read-back holds four times the bytes: 640 by 360
  // becomes 1280 by 720, or 3686400 bytes.
  EXPECT_EQ(*set_output_zoom(*decoder, 2), 2u);
  auto next = upload_cpu_frame(*encoder, picture, false);
  ASSERT_TRUE(next) << next.error().message();
  // Only the first frame of a stream is a keyframe.
  EXPECT_FALSE(next->keyframe);
  auto zoomed = decode_and_read_back(*decoder, next->main, *next->aux);
  ASSERT_TRUE(zoomed && *zoomed);
  EXPECT_EQ((*zoomed)->size(), picture.size() * 4);
}

TEST(GpuPipelines, DisplayFramesComeBackByRelease) {
  REQUIRE_FULL_GPU();
  constexpr std::uint32_t width = 320, height = 240;
  // With false there is no aux stream, so the decoder is given an empty one below.
  auto encoder = new_gpu_encoder(gpu, {width, height, 5'000'000, 60, 100}, false);
  ASSERT_TRUE(encoder) << encoder.error().message();
  auto decoder = new_gpu_decoder(gpu, false, width, height);
  ASSERT_TRUE(decoder) << decoder.error().message();
  const auto picture = test_picture(width, height);
  std::vector<DisplayFrame> shown;
  for (int i = 0; i < 4; ++i) {
    auto frame = upload_cpu_frame(*encoder, picture, false);
    ASSERT_TRUE(frame);
    auto display = decode_to_display_frame(*decoder, frame->main, {});
    ASSERT_TRUE(display && *display) << (display ? "no picture" : display.error().message());
    EXPECT_EQ((*display)->width, width);
    // A descriptor of 3 or more lies past stdin, stdout and stderr, so it is one the pipeline
    // opened.
    EXPECT_GE((*display)->fd.get(), 3);
    // Keeping each display frame alive in `shown` stops the decoder from reusing its slot. After
    // four frames it therefore holds four slots.
    shown.push_back(std::move(**display));
  }
  EXPECT_EQ(decoder->slots().size(), 4u);  // grown rather than overwriting a shown one
  // Clearing `shown` releases the frames and gives their slots back. The recombined frame must
  // then land in one of the existing four rather than a new one.
  shown.clear();
  auto again = recombine_last_frame(*decoder);
  ASSERT_TRUE(again && *again);
  EXPECT_LT((*again)->slot, 4u);
}

TEST(GpuPipelines, DecodeSurfacesImport) {
  REQUIRE_FULL_GPU();
  auto modifier = check_surface_import(gpu);
  EXPECT_TRUE(modifier) << modifier.error().message();
}

}  // namespace
}  // namespace ovrin::vk
