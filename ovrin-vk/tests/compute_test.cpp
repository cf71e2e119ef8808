// The split and recombine shaders on a real device against the CPU's float reference.
#include <gtest/gtest.h>

#include <cmath>
#include <ovrin-proto/colour_reference.hpp>
#include <ovrin-proto/dual420.hpp>

#include "device_support.hpp"
#include "ovrin-vk/encode_pipeline.hpp"
#include "validated_device.hpp"

namespace ovrin::vk {
namespace {

using testing::max_difference;
using testing::noise_bgra;
using testing::Transfers;

// Storage lets the split shader write the planes; transfer source and destination let the tests
// download the result and, in SplitLeavesTexelsOutsideThePictureAlone, preload sentinel bytes
// before the split runs.
constexpr VkImageUsageFlags target_usage =
    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
// Recombine inputs are only sampled by the shader, and transfer destination is how run_recombine
// fills them from CPU-side Nv12Frame planes.
constexpr VkImageUsageFlags decoded_usage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Unwraps a Result and records a non-fatal failure carrying the error text; gtest builds the
// streamed message only when the check fails, so error() is read only in that case.
GpuImage value(Result<GpuImage> image) {
  EXPECT_TRUE(image) << image.error().message();
  return std::move(*image);
}

// Same unwrapping as for GpuImage, for the passes made by create_split_pass, create_recombine_pass
// and create_compute_pass.
ComputePass value(Result<ComputePass> pass) {
  EXPECT_TRUE(pass) << pass.error().message();
  return std::move(*pass);
}

// The picture the split sees through `transform`: output (x, y) samples the source at
// the transformed normalised coordinate, rounded to the texel it falls in.
std::vector<std::uint8_t> transformed(const std::vector<std::uint8_t>& source, std::uint32_t sw,
                                      std::uint32_t sh, std::uint32_t w, std::uint32_t h,
                                      std::uint32_t t) {
  // Tightly packed w x h BGRA, 4 bytes per texel, which is the stride the reference conversion is
  // given (w * 4).
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Samples at texel centres: for w = 34, x = 0 gives 0.5 / 34 and x = 33 gives 33.5 / 34, so
      // cx stays strictly inside (0, 1).
      double cx = (x + 0.5) / w;
      double cy = (y + 0.5) / h;
      // Bit 4 mirrors horizontally, and it is applied before the quarter turns below, so transform
      // 6 is a mirror followed by a half turn.
      if ((t & 4) != 0) cx = 1.0 - cx;
      // The turns read both original coordinates, so they are saved before cx and cy are
      // overwritten.
      const double ox = cx;
      const double oy = cy;
      // The low two bits count quarter turns; for case 1 an output texel near (0, 0) has cx near 0
      // and cy near 1, so it reads the source's bottom-left corner.
      switch (t & 3) {
        case 1:
          cx = oy;
          cy = 1.0 - ox;
          break;
        case 2:
          cx = 1.0 - ox;
          cy = 1.0 - oy;
          break;
        case 3:
          cx = 1.0 - oy;
          cy = ox;
          break;
        default:
          break;
      }
      // Only the even part of the source is addressed: for sw = 1921, sw & ~1 is 1920, and because
      // cx < 1 the floor stays at most 1919, never reaching the odd last column.
      const auto sx = static_cast<std::uint32_t>(std::floor(cx * (sw & ~1u)));
      const auto sy = static_cast<std::uint32_t>(std::floor(cy * (sh & ~1u)));
      // The row stride is still the full sw, so odd sources are indexed correctly even though
      // their last column and row are never sampled.
      std::copy_n(&source[(std::size_t{sy} * sw + sx) * 4], 4, &out[(std::size_t{y} * w + x) * 4]);
    }
  }
  return out;
}

// Both frames are always filled; in single-picture runs aux holds whatever the untouched aux
// planes download as, and callers look only at main.
struct SplitResult {
  proto::Nv12Frame main;
  proto::Nv12Frame aux;
};

// Splits `bgra` (sw x sh) into w x h pictures through the encoder's recording.
SplitResult run_split(const SharedGpuContext& gpu, ComputePass& pass,
                      std::span<const std::uint8_t> bgra, std::uint32_t sw, std::uint32_t sh,
                      std::uint32_t w, std::uint32_t h, bool dual, std::uint32_t transform = 0) {
  // Transfers supplies the command context that uploads the source, records the split and
  // downloads the planes, so every step runs on one queue in this order.
  Transfers transfers(gpu);
  GpuImage source = value(upload_bgra_picture(transfers.commands, bgra, sw, sh));
  GpuImage main = value(create_plane_images(gpu, w, h, target_usage));
  // The aux planes are created even when dual is false, keeping SplitResult's shape the same for
  // both modes.
  GpuImage aux = value(create_plane_images(gpu, w, h, target_usage));
  SplitTarget main_target{&main, nullptr, {}};
  SplitTarget aux_target{&aux, nullptr, {}};
  const auto submitted =
      submit_commands(transfers.commands, {}, {}, true, [&](VkCommandBuffer cmd) {
        // A null aux target selects the single-picture path, which SplitMatchesTheFloatReference
        // checks against yuv444_to_single420 instead of split_dual420.
        return record_encoder_split(cmd, source, main_target, dual ? &aux_target : nullptr, pass, w,
                                    h, transform);
      });
  EXPECT_TRUE(submitted) << submitted.error().message();
  // Frames are sized w x h first, then their y and uv vectors are replaced by the downloaded
  // bytes.
  SplitResult result{proto::Nv12Frame(w, h), proto::Nv12Frame(w, h)};
  std::tie(result.main.y, result.main.uv) = transfers.download_planes(main);
  std::tie(result.aux.y, result.aux.uv) = transfers.download_planes(aux);
  return result;
}

// Allows a difference of one code value per byte between the shader's output and the CPU float
// reference, on all four planes of both pictures.
void expect_within_one(const SplitResult& split, const proto::Nv12Pair& expected) {
  EXPECT_LE(max_difference(split.main.y, expected.main.y), 1);
  EXPECT_LE(max_difference(split.main.uv, expected.main.uv), 1);
  EXPECT_LE(max_difference(split.aux.y, expected.aux.y), 1);
  EXPECT_LE(max_difference(split.aux.uv, expected.aux.uv), 1);
}

class VkCompute : public ::testing::Test {
 protected:
  // The fixture takes its context from the shared compute device after the usability check, so
  // every test below reuses one device.
  void SetUp() override {
    OVRIN_VK_REQUIRE_USABLE(testing::compute_device());
    gpu = testing::compute_device().context;
  }
  SharedGpuContext gpu;
};

TEST_F(VkCompute, SplitMatchesTheFloatReference) {
  // One pass is reused across sizes and across dual and single runs, so its recording must not
  // depend on the previous call's dimensions.
  ComputePass pass = value(create_split_pass(gpu));
  for (const auto& [w, h] :
       {std::pair{34u, 18u}, std::pair{1366u, 768u}, std::pair{1920u, 1080u}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const auto bgra = noise_bgra(w, h, w);
    // The reference converts the whole w x h picture with a row stride of w * 4 bytes, then splits
    // it into main and aux 4:2:0 frames.
    const auto expected = proto::split_dual420(proto::bgra_to_yuv444_reference(bgra, w * 4, w, h));
    expect_within_one(run_split(gpu, pass, bgra, w, h, w, h, true), expected);

    const auto single = run_split(gpu, pass, bgra, w, h, w, h, false);
    const auto expected_single =
        proto::yuv444_to_single420(proto::bgra_to_yuv444_reference(bgra, w * 4, w, h));
    EXPECT_LE(max_difference(single.main.y, expected_single.y), 1);
    EXPECT_LE(max_difference(single.main.uv, expected_single.uv), 1);
  }
}

// A 1921 x 1081 source must be cropped to its 1920 x 1080 even part, not scaled, so the reference
// reads the same bytes with the source's 1921 * 4 stride.
TEST_F(VkCompute, SplitSamplesTheEvenPartOfAnOddSource) {
  ComputePass pass = value(create_split_pass(gpu));
  const std::uint32_t sw = 1921, sh = 1081, w = 1920, h = 1080;
  const auto bgra = noise_bgra(sw, sh, 7);
  const auto expected = proto::split_dual420(proto::bgra_to_yuv444_reference(bgra, sw * 4, w, h));
  expect_within_one(run_split(gpu, pass, bgra, sw, sh, w, h, true), expected);
}

TEST_F(VkCompute, SplitAppliesTheOutputTransform) {
  ComputePass pass = value(create_split_pass(gpu));
  const std::uint32_t sw = 34, sh = 18;
  const auto bgra = noise_bgra(sw, sh, 3);
  // 1 is one quarter turn, 4 a mirror only, and 6 a mirror with a half turn (6 & 3 is 2).
  for (const std::uint32_t transform : {1u, 4u, 6u}) {
    SCOPED_TRACE(transform);
    // An odd turn count swaps the output dimensions, so the 34 x 18 source becomes an 18 x 34
    // picture.
    const bool turned = (transform & 1) != 0;
    const std::uint32_t w = turned ? sh : sw, h = turned ? sw : sh;
    const auto picture = transformed(bgra, sw, sh, w, h, transform);
    const auto expected =
        proto::split_dual420(proto::bgra_to_yuv444_reference(picture, w * 4, w, h));
    expect_within_one(run_split(gpu, pass, bgra, sw, sh, w, h, true, transform), expected);
  }
}

// For any grey level, both chroma planes and the aux luma plane must come out at exactly 128, with
// no tolerance, so grey adds nothing to the auxiliary picture.
TEST_F(VkCompute, GreyHasNeutralChroma) {
  ComputePass pass = value(create_split_pass(gpu));
  for (const std::uint8_t v :
       {std::uint8_t{0}, std::uint8_t{77}, std::uint8_t{128}, std::uint8_t{255}}) {
    std::vector<std::uint8_t> grey(34 * 18 * 4, v);
    const SplitResult split = run_split(gpu, pass, grey, 34, 18, 34, 18, true);
    for (const std::uint8_t c : split.main.uv) ASSERT_EQ(c, 128) << int{v};
    for (const std::uint8_t c : split.aux.uv) ASSERT_EQ(c, 128) << int{v};
    for (const std::uint8_t c : split.aux.y) ASSERT_EQ(c, 128) << int{v};
  }
}

// The target planes are 48 x 24 but the picture is 34 x 18; every byte outside the picture must
// keep the 0xA5 sentinel written before the split.
TEST_F(VkCompute, SplitLeavesTexelsOutsideThePictureAlone) {
  ComputePass pass = value(create_split_pass(gpu));
  Transfers transfers(gpu);
  const std::uint32_t w = 34, h = 18, tw = 48, th = 24;
  GpuImage source = value(upload_bgra_picture(transfers.commands, noise_bgra(w, h, 5), w, h));
  GpuImage main = value(create_plane_images(gpu, tw, th, target_usage));
  const std::vector<std::uint8_t> sentinel_y(std::size_t{tw} * th, 0xA5);
  // The interleaved UV plane has half as many rows at the full byte width, hence tw * th / 2
  // bytes.
  const std::vector<std::uint8_t> sentinel_uv(std::size_t{tw} * th / 2, 0xA5);
  transfers.upload_planes(main, sentinel_y, sentinel_uv);
  SplitTarget target{&main, nullptr, {}};
  ASSERT_TRUE(submit_commands(transfers.commands, {}, {}, true, [&](VkCommandBuffer cmd) {
    return record_encoder_split(cmd, source, target, nullptr, pass, w, h, 0);
  }));
  const auto [y, uv] = transfers.download_planes(main);
  for (std::uint32_t row = 0; row < th; ++row) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      // Only texels inside the 34 x 18 picture may change.
      if (row < h && x < w) continue;
      ASSERT_EQ(y[std::size_t{row} * tw + x], 0xA5) << x << "," << row;
    }
  }
  for (std::uint32_t row = 0; row < th / 2; ++row) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      // UV rows stop at h / 2 = 9, and the picture covers w = 34 bytes per row because each U,V
      // pair spans two bytes for two pixels.
      if (row < h / 2 && x < w) continue;
      ASSERT_EQ(uv[std::size_t{row} * tw + x], 0xA5) << x << "," << row;
    }
  }
}

// Recombines through the decoder's recording into a w*scale x h*scale picture.
std::vector<std::uint8_t> run_recombine(const SharedGpuContext& gpu, ComputePass& pass,
                                        const proto::Nv12Frame& main, const proto::Nv12Frame* aux,
                                        std::uint32_t scale) {
  Transfers transfers(gpu);
  const auto w = static_cast<std::uint32_t>(main.width),
             h = static_cast<std::uint32_t>(main.height);
  // Both images are created with the main frame's size; the aux image stays unfilled in
  // single-picture runs, and null is passed for it.
  GpuImage main_image = value(create_plane_images(gpu, w, h, decoded_usage));
  transfers.upload_planes(main_image, main.y, main.uv);
  GpuImage aux_image = value(create_plane_images(gpu, w, h, decoded_usage));
  if (aux != nullptr) transfers.upload_planes(aux_image, aux->y, aux->uv);
  GpuImage output = testing::create_output_image(gpu, w * scale, h * scale);
  const auto submitted =
      submit_commands(transfers.commands, {}, {}, true, [&](VkCommandBuffer cmd) {
        return record_decoder_recombine(cmd, main_image, aux != nullptr ? &aux_image : nullptr,
                                        output, pass, w, h, scale);
      });
  EXPECT_TRUE(submitted) << submitted.error().message();
  // Downloads the output at 4 bytes per texel, matching the BGRA references it is compared with.
  return transfers.download(output, 4);
}

TEST_F(VkCompute, RecombineMatchesTheFloatReference) {
  ComputePass pass = value(create_recombine_pass(gpu));
  for (const auto& [w, h] : {std::pair{34u, 18u}, std::pair{1920u, 1080u}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const auto yuv = proto::bgra_to_yuv444_reference(noise_bgra(w, h, h), w * 4, w, h);
    const auto pair = proto::split_dual420(yuv);
    const auto dual = run_recombine(gpu, pass, pair.main, &pair.aux, 1);
    EXPECT_LE(max_difference(dual, proto::yuv444_to_bgra_reference(
                                       proto::recombine_dual420(pair.main, pair.aux))),
              1);
    // Without aux, the recombine result must match main alone expanded to 4:4:4.
    const auto single = run_recombine(gpu, pass, pair.main, nullptr, 1);
    EXPECT_LE(
        max_difference(single, proto::yuv444_to_bgra_reference(proto::nv12_to_yuv444(pair.main))),
        1);
  }
}

TEST_F(VkCompute, RecombineWritesBgraWithOpaqueAlpha) {
  ComputePass pass = value(create_recombine_pass(gpu));
  std::vector<std::uint8_t> red(34 * 18 * 4, 0);
  // Byte 2 is red in BGRA order, so every texel is pure red with alpha 0 on input.
  for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = 255;
  const auto yuv = proto::bgra_to_yuv444_reference(red, 34 * 4, 34, 18);
  const auto pair = proto::split_dual420(yuv);
  const auto bgra = run_recombine(gpu, pass, pair.main, &pair.aux, 1);
  // Output order must stay BGRA: blue and green near 0, red near 255, and alpha forced to 255 even
  // though the input alpha was 0.
  EXPECT_LE(bgra[0], 1);
  EXPECT_LE(bgra[1], 1);
  EXPECT_GE(bgra[2], 254);
  EXPECT_EQ(bgra[3], 255);
}

// Scaling replicates each texel into an s x s block: with s = 3, output (5, 7) must equal unscaled
// texel (1, 2).
TEST_F(VkCompute, RecombineScalesByWholeBlocks) {
  ComputePass pass = value(create_recombine_pass(gpu));
  const std::uint32_t w = 34, h = 18, s = 3;
  const auto yuv = proto::bgra_to_yuv444_reference(noise_bgra(w, h, 9), w * 4, w, h);
  const auto pair = proto::split_dual420(yuv);
  const auto plain = run_recombine(gpu, pass, pair.main, &pair.aux, 1);
  const auto scaled = run_recombine(gpu, pass, pair.main, &pair.aux, s);
  // 34 * 18 * 4 bytes times 9.
  ASSERT_EQ(scaled.size(), plain.size() * s * s);
  for (std::uint32_t y = 0; y < h * s; ++y) {
    for (std::uint32_t x = 0; x < w * s; ++x) {
      const std::size_t from = (std::size_t{y / s} * w + x / s) * 4;
      // The scaled picture's row stride is w * s texels.
      const std::size_t to = (std::size_t{y} * w * s + x) * 4;
      ASSERT_TRUE(std::equal(&plain[from], &plain[from] + 4, &scaled[to])) << x << "," << y;
    }
  }
}

TEST_F(VkCompute, ByteSwappedShaderRunsAndMalformedOnesAreRefused) {
  // Reversing each 4-byte word produces the shader in the opposite byte order; create_compute_pass
  // must accept it and the split must still match the reference.
  std::vector<std::uint8_t> swapped(SPLIT_SPV.begin(), SPLIT_SPV.end());
  for (std::size_t i = 0; i < swapped.size(); i += 4)
    std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
  ComputePass pass = value(create_compute_pass(gpu, swapped, 1, 4, VK_FILTER_LINEAR));
  const auto bgra = noise_bgra(34, 18, 11);
  const auto expected = proto::split_dual420(proto::bgra_to_yuv444_reference(bgra, 34 * 4, 34, 18));
  EXPECT_LE(
      max_difference(run_split(gpu, pass, bgra, 34, 18, 34, 18, true).main.y, expected.main.y), 1);

  // Ten bytes is not a whole number of 4-byte words, so creation must fail before any further
  // parsing.
  const std::vector<std::uint8_t> ragged(SPLIT_SPV.begin(), SPLIT_SPV.begin() + 10);
  EXPECT_EQ(create_compute_pass(gpu, ragged, 1, 4, VK_FILTER_LINEAR).error().message(),
            "io: input length not divisible by 4");
  std::vector<std::uint8_t> no_magic(SPLIT_SPV.begin(), SPLIT_SPV.end());
  // Zeroing one byte of the first word breaks the magic number in either byte order.
  no_magic[3] = 0;
  EXPECT_EQ(create_compute_pass(gpu, no_magic, 1, 4, VK_FILTER_LINEAR).error().message(),
            "io: input missing SPIR-V magic number");
}

TEST_F(VkCompute, FailedRecordingIsNotSubmittedAndTheContextStaysUsable) {
  Transfers transfers(gpu);
  GpuImage image = testing::create_output_image(gpu, 4, 4);
  const std::vector<std::uint8_t> first(4 * 4 * 4, 0x11);
  transfers.upload(image, first);
  // A host-visible buffer full of 0x22 is the source of a copy that must never land in the image.
  HostBuffer overwrite = [&] {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = first.size();
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    auto buffer = create_host_buffer(gpu, info);
    EXPECT_TRUE(buffer);
    return std::move(*buffer);
  }();
  std::fill(overwrite.bytes().begin(), overwrite.bytes().end(), 0x22);
  // The recording copies new bytes in, then fails: the copy must never run.
  const auto failed =
      submit_commands(transfers.commands, {}, {}, true, [&](VkCommandBuffer cmd) -> Result<void> {
        transition_image(image, cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        record_copy_buffer_to_image(image, cmd, overwrite.buffer());
        // The recording has already queued a transition and a copy; returning an error must make
        // submit_commands drop the command buffer and report this error.
        return tl::unexpected(Error::stream_size("picture outgrew the stream"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stream size: picture outgrew the stream");
  // The image still holds the 0x11 bytes uploaded first, showing the queued copy never ran.
  EXPECT_EQ(transfers.download(image, 4), first);
}

}  // namespace
}  // namespace ovrin::vk
