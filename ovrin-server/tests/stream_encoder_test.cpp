// What the GPU encoder is handed for a captured frame, and the encoder the session holds
// on either tier.

#include <gtest/gtest.h>

#include "fake_gpu.hpp"
#include "test_leases.hpp"
#include "video/stream_encoder.hpp"
#include "video/tier_fallback.hpp"

namespace ovrin::server {
namespace {

using testing::CommandLog;
using testing::LeaseSpec;
using testing::test_lease;

// Default and ABGR8888 leases are handed over; a wl_shm lease and unknown fourccs are refused. The
// fourcc is shown in hex with no padding, so 0 appears as "0x0".
TEST(DmabufPicture, OnlyDmabufsOfAKnownFormatGoToTheGpu) {
  // One shared log is passed to every lease made in this test.
  const auto log = std::make_shared<std::vector<hypr::capture::thread::Cmd>>();
  struct Case {
    LeaseSpec spec;
    std::string error;  // empty: handed over
  };
  const std::vector<Case> cases = {
      {LeaseSpec{}, ""},
      {LeaseSpec{.fourcc = hypr::capture::kFourccAbgr8888}, ""},
      {LeaseSpec{.dmabuf = false}, kGpuNeedsDmabuf},
      {LeaseSpec{.fourcc = 0x20202020}, "capture fourcc 0x20202020 is not a DRM format"},
      {LeaseSpec{.fourcc = 0}, "capture fourcc 0x0 is not a DRM format"},
  };
  for (const auto& c : cases) {
    auto lease = test_lease(c.spec, log);
    auto picture = dmabuf_picture(lease);
    if (c.error.empty()) {
      ASSERT_TRUE(picture) << picture.error().full_text();
      // The fourcc is passed through unchanged.
      EXPECT_EQ(picture->dmabuf.fourcc, c.spec.fourcc);
    } else {
      ASSERT_FALSE(picture) << c.error;
      EXPECT_EQ(picture.error().full_text(), c.error);
    }
  }
}

TEST(DmabufPicture, CarriesTheBufferAndNamesItBySlotAndGeneration) {
  const auto log = std::make_shared<std::vector<hypr::capture::thread::Cmd>>();
  auto lease = test_lease(LeaseSpec{.width = 1920, .height = 1080, .slot = 3, .generation = 7, .transform = 1}, log);
  auto picture = dmabuf_picture(lease);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->dmabuf.width, 1920u);
  EXPECT_EQ(picture->dmabuf.height, 1080u);
  // The offset of 16 and the linear modifier come from LeaseSpec's defaults. The stride is 4 bytes
  // per pixel, so 1920 × 4 = 7680.
  EXPECT_EQ(picture->dmabuf.offset, 16u);
  EXPECT_EQ(picture->dmabuf.stride, 1920u * 4);
  EXPECT_EQ(picture->dmabuf.modifier, hypr::capture::kModLinear);
  EXPECT_EQ(picture->transform, 1u);
  EXPECT_EQ(picture->identity, capture_buffer_identity(3, 7));

  // The same buffer keeps its identity; another slot or a rebuilt ring gets another.
  std::vector<std::uint64_t> seen;
  // 3 generations × 8 slots give 24 identities, and all must differ. Generation 65536 checks
  // values above 16 bits; computing each identity twice checks that it is stable.
  for (std::uint64_t generation : {1, 2, 65536}) {
    for (std::size_t slot = 0; slot < 8; ++slot) {
      const auto identity = capture_buffer_identity(slot, generation);
      EXPECT_EQ(identity, capture_buffer_identity(slot, generation));
      EXPECT_EQ(std::count(seen.begin(), seen.end(), identity), 0) << slot << " " << generation;
      seen.push_back(identity);
    }
  }
}

TEST(StreamEncoder, AGpuEncoderIsHandedTheDmabufAndKeepsItsTier) {
  auto gpu = testing::va_gpu();
  const video::EncoderConfig config{640, 480, 2'000'000, 30, 250};
  auto encoder = create_stream_encoder(gpu, config, video::Chroma::Dual420);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->tier(), proto::VideoTier::Gpu);
  EXPECT_EQ(encoder->chroma(), video::Chroma::Dual420);

  const auto log = std::make_shared<std::vector<hypr::capture::thread::Cmd>>();
  auto lease = test_lease(LeaseSpec{.width = 640, .height = 480, .slot = 2, .generation = 5}, log);
  // The final true forces a keyframe, which shows up in forced as {true}. Dual420 yields an aux
  // stream.
  auto frame = encoder->encode(lease, video::Size{640, 480}, true);
  ASSERT_TRUE(frame) << frame.error().full_text();
  EXPECT_TRUE(frame->keyframe);
  EXPECT_TRUE(frame->aux);
  ASSERT_EQ(gpu->log->encoded.size(), 1u);
  EXPECT_EQ(gpu->log->encoded[0].identity, capture_buffer_identity(2, 5));
  EXPECT_EQ(gpu->log->forced, std::vector<bool>{true});

  encoder->set_rate(1'000'000, 20, 300, std::chrono::steady_clock::now());
  ASSERT_EQ(gpu->log->rates.size(), 1u);
  // The recorded config has width and height 0, so a rate change carries only the rate fields.
  EXPECT_EQ(gpu->log->rates[0], (video::EncoderConfig{0, 0, 1'000'000, 20, 300}));

  auto smaller = encoder->reshaped(video::EncoderConfig{320, 240, 1'000'000, 30, 250}, video::Chroma::Single420);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->tier(), proto::VideoTier::Gpu);
  EXPECT_EQ(smaller->chroma(), video::Chroma::Single420);

  // The queued failure makes the next GPU encode fail; the error adds "encode a frame: " in front
  // of the pipeline's text.
  gpu->log->encode_failures.push_back("va-api: vaEndPicture failed");
  auto failed = encoder->encode(lease, video::Size{640, 480}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "encode a frame: va-api: vaEndPicture failed");

  auto shm = test_lease(LeaseSpec{.dmabuf = false}, log);
  auto refused = encoder->encode(shm, video::Size{640, 480}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), kGpuNeedsDmabuf);
  // Two encodes reached the GPU, the success and the queued failure; the refused wl_shm lease is
  // not counted.
  EXPECT_EQ(gpu->log->encoded.size(), 2u) << "a wl_shm buffer never reaches the GPU encoder";
}

TEST(StreamEncoder, WithoutAGpuTheCpuTierReadsAndEncodesTheFrame) {
  auto encoder = create_stream_encoder(nullptr, video::EncoderConfig{64, 48, 500'000, 30, 250},
                                       video::Chroma::Single420);
  ASSERT_TRUE(encoder) << encoder.error().text();
  EXPECT_EQ(encoder->tier(), proto::VideoTier::Cpu);
  // A dmabuf the CPU cannot map fails as a read, not as an encode.
  const auto log = std::make_shared<std::vector<hypr::capture::thread::Cmd>>();
  auto lease = test_lease(LeaseSpec{}, log);
  // The default lease is a dmabuf, which the CPU tier is expected to fail to read.
  auto frame = encoder->encode(lease, video::Size{64, 48}, true);
  ASSERT_FALSE(frame);
  // message() is the outermost context only, not the full text.
  EXPECT_EQ(frame.error().message(), "read the captured frame");
}

// What the GPU pipeline cannot do (itself or through its VA-API layer) is "unsupported",
// so a caller may try another encoder; everything else "failed". The text is the
// pipeline's own.
TEST(StreamEncoder, GpuErrorsKeepUnsupportedApartFromFailed) {
  using Kind = video::EncoderError::Kind;
  struct Case {
    const char* name;
    vk::Error error;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"pipeline unsupported", vk::Error::unsupported("no Vulkan Video H.264 encode"), Kind::Unsupported},
      {"va-api unsupported", vk::Error::va(va::VaError{va::VaError::Unsupported{"no H.264 High encode entry point"}}),
       Kind::Unsupported},
      {"vulkan call", vk::Error::vk(VK_ERROR_DEVICE_LOST), Kind::Failed},
      {"va-api call", vk::Error::va(va::VaError{va::VaError::Va{"vaCreateContext", 1, "operation failed"}}),
       Kind::Failed},
      {"stream size", vk::Error::stream_size("8192x8192 exceeds 4096x4096"), Kind::Failed},
  };
  for (const auto& c : cases) {
    const auto error = gpu_encoder_error(c.error);
    EXPECT_EQ(error.kind, c.kind) << c.name;
    // The kind changes, but the text stays exactly the pipeline's message().
    EXPECT_EQ(error.text(), c.error.message()) << c.name;
  }
}

TEST(TierFallback, TheGpuIsLeftOnceAndOnlyTheFirstFailureFallsBack) {
  const auto log = std::make_shared<std::vector<hypr::capture::thread::Cmd>>();
  auto dmabuf = test_lease(LeaseSpec{}, log);
  auto shm = test_lease(LeaseSpec{.dmabuf = false}, log);
  // A weak reference, used to check that the GPU device is released once it is left.
  std::weak_ptr<const GpuDevice> held;

  // The lambda is invoked at once and records the device before handing it over.
  TierFallback fallback([&] {
    auto gpu = testing::va_gpu();
    held = gpu;
    return gpu;
  }());
  EXPECT_TRUE(fallback.on_gpu());
  // On the GPU, only wl_shm frames need the CPU, and a first failure may still fall back.
  EXPECT_TRUE(fallback.needs_cpu_for(shm));
  EXPECT_FALSE(fallback.needs_cpu_for(dmabuf));
  EXPECT_FALSE(fallback.drops(dmabuf));
  EXPECT_TRUE(fallback.falls_back_after_failure());

  fallback.leave_gpu();
  fallback.drop_stale_dmabufs();
  // After leave_gpu and drop_stale_dmabufs, nothing holds the device any more.
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(fallback.falls_back_after_failure()) << "the CPU tier's failures end the session";
  EXPECT_FALSE(fallback.needs_cpu_for(shm));
  // Once on the CPU tier, dmabuf frames are dropped and wl_shm frames are kept.
  EXPECT_TRUE(fallback.drops(dmabuf));
  EXPECT_FALSE(fallback.drops(shm));

  TierFallback encoded(testing::va_gpu());
  // After one encoded GPU frame, a later failure no longer falls back.
  encoded.note_encoded();
  EXPECT_FALSE(encoded.falls_back_after_failure()) << "after one GPU frame a failure ends the session";
  EXPECT_FALSE(encoded.drops(dmabuf));

  // With no GPU at all, nothing falls back, needs the CPU or is dropped.
  TierFallback cpu(nullptr);
  EXPECT_FALSE(cpu.falls_back_after_failure());
  EXPECT_FALSE(cpu.needs_cpu_for(shm));
  EXPECT_FALSE(cpu.drops(dmabuf));
}

}  // namespace
}  // namespace ovrin::server
