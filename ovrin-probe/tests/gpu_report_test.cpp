/*
 * Checks the text report_gpu prints for a set of GPU facts. Each test builds facts for one fixed
 * device and driver, then varies the VA-API caps, the Vulkan encoder summary and the NV12 import
 * result. It captures stdout and matches whole lines: PASS and FAIL lines carry the verdicts, and
 * indented lines carry the details.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu.hpp"

namespace ovrin::probe {
namespace {

// CaptureStdout redirects descriptor 1, so the fflush is needed to push anything report_gpu left
// in the C stdio buffer into the capture before it is read back.
std::string report_of(const GpuFacts& facts) {
  ::testing::internal::CaptureStdout();
  report_gpu(facts);
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The 1 and 17 come out as "libva 1.17" in the report; the device, driver and VA-API names are
// printed as given.
GpuFacts facts_with(ovrin::va::Caps caps, std::optional<ovrin::vk::VkEncoderSummary> vk_encoder,
                    std::optional<tl::expected<std::uint64_t, std::string>> surface_import = std::nullopt) {
  return GpuFacts{"Intel(R) Arc(tm) A380", "Intel open-source Mesa driver Mesa 22.3.6", "Intel iHD driver", 1, 17,
                  caps, std::move(vk_encoder), std::move(surface_import)};
}

// Encode entrypoint 6 prints as EncSlice (see EntrypointNames) and these rate-control bits as
// CQP|CBR; the packed-headers value is printed in hex as given.
constexpr ovrin::va::Caps kVaEncodeAndDecode{6, true, 0x12, 0x7, 4096, 4096, 4096, 4096};
const ovrin::vk::VkEncoderSummary kVkEncoder{"VulkanVideoCodecH264EncodeStdExtension", "1.0.0", 4096, 2304, 2};

TEST(GpuReport, VaApiEncodesAndDecodes) {
  // A successful import prints its modifier in hex in the PASS line.
  EXPECT_EQ(report_of(facts_with(kVaEncodeAndDecode, std::nullopt, 0x100000000000002ULL)),
            "  vulkan: Intel(R) Arc(tm) A380 (Intel open-source Mesa driver Mesa 22.3.6)\n"
            "  va-api: Intel iHD driver (libva 1.17)\n"
            "  H.264 encode: entrypoint EncSlice, rate control CQP|CBR, packed headers 0x7, maximum 4096x4096\n"
            "PASS VA-API H.264 encode\n"
            "PASS VA-API H.264 decode\n"
            "PASS Vulkan imports the decoder's NV12 surface (modifier 0x100000000000002)\n");
  // An import error keeps both VA-API verdicts but adds a FAIL that names the error and says the
  // GPU decode tier is unavailable.
  const auto refused = report_of(facts_with(kVaEncodeAndDecode, std::nullopt,
                                            tl::unexpected(std::string("vulkan: ERROR_INVALID_EXTERNAL_HANDLE"))));
  EXPECT_NE(refused.find("\nFAIL decoder NV12 import: vulkan: ERROR_INVALID_EXTERNAL_HANDLE; the GPU decode tier is "
                         "unavailable\n"),
            std::string::npos)
      << refused;
}

TEST(GpuReport, EncoderVerdictsForEachPairOfEncoders) {
  // A value-initialised Caps reports no encode entrypoint; decode is cleared explicitly, so every
  // report here ends with the same decode FAIL.
  ovrin::va::Caps no_encode{};
  no_encode.decode = false;
  const std::string no_decode = "FAIL VA-API H.264 decode: unsupported: no H.264 High decode entrypoint\n";

  auto vk_only = report_of(facts_with(no_encode, kVkEncoder));
  // With only Vulkan able to encode, the VA-API shortfall is an indented note rather than a FAIL,
  // and Vulkan gets the PASS.
  EXPECT_NE(vk_only.find("  va-api H.264 encode: unsupported: no H.264 High encode entrypoint; Vulkan Video encodes "
                         "instead\nPASS Vulkan Video H.264 encode: maximum 4096x2304, 2 encode queue(s), "
                         "VulkanVideoCodecH264EncodeStdExtension 1.0.0\n" + no_decode),
            std::string::npos)
      << vk_only;
  // Without a VA-API encoder, the line giving its entrypoint and limits is left out.
  EXPECT_EQ(vk_only.find("H.264 encode: entrypoint"), std::string::npos);

  auto both = report_of(facts_with(kVaEncodeAndDecode, kVkEncoder));
  // When both can encode, VA-API keeps the PASS and Vulkan is only noted as unused.
  EXPECT_NE(both.find("PASS VA-API H.264 encode\n  vulkan video: H.264 encode also available (maximum 4096x2304), "
                      "unused while VA-API encodes\nPASS VA-API H.264 decode\n"),
            std::string::npos)
      << both;

  auto neither = report_of(facts_with(no_encode, std::nullopt));
  EXPECT_NE(neither.find("FAIL VA-API H.264 encode: unsupported: no H.264 High encode entrypoint\n"
                         "FAIL Vulkan Video H.264 encode: no encoder (no VK_KHR_video_encode_h264 H.264 profile, or "
                         "OVRIN_VK_ENCODE=0); the CPU tier will be used\n" + no_decode),
            std::string::npos)
      << neither;
}

TEST(GpuReport, EntrypointNames) {
  for (const auto& [entrypoint, name] : std::vector<std::pair<int, std::string>>{{6, "EncSlice"}, {8, "EncSliceLP"}, {3, "other"}}) {
    auto caps = kVaEncodeAndDecode;
    caps.encode_entrypoint = entrypoint;
    // With no rate-control bits the list prints empty, which is why the match ends at "rate
    // control , ". Entrypoints other than 6 and 8 print as other.
    caps.rate_control = 0;
    EXPECT_NE(report_of(facts_with(caps, std::nullopt)).find("  H.264 encode: entrypoint " + name + ", rate control , "),
              std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace ovrin::probe
