/*
 * Condenses what the GPU context reports about VA-API and Vulkan Video encoding into
 * EncoderAbilities, then derives a backend, a display name and a maximum size from it. VA-API wins
 * whenever it can encode; Vulkan Video is chosen only when VA cannot and the Vulkan encoder
 * reported a coded extent.
 */
#include "ovrin-vk/encode_backend.hpp"

#include <fmt/format.h>

namespace ovrin::vk {
namespace {

constexpr std::uint32_t UNREPORTED_MAX = 4096;

}  // namespace

EncoderAbilities encoder_abilities(const GpuContext& context) {
  const va::Caps caps = context.va_caps.value_or(va::Caps{});
  EncoderAbilities abilities;
  // va_can_encode holds VA's refusal, which make_encoder_backend returns when neither backend
  // works.
  if (auto ok = va::can_encode(caps); !ok) abilities.va_can_encode = tl::unexpected(Error::va(ok.error()));
  abilities.va_max_width = caps.max_width;
  abilities.va_max_height = caps.max_height;
  if (context.video_encoder) abilities.vk_max = context.video_encoder->probe.max_coded_extent;
  return abilities;
}

EncoderBackendKind choose_encoder_backend(const EncoderAbilities& abilities) {
  // With neither backend VA-API is still chosen, so the caller sees the VA error.
  if (abilities.va_can_encode || !abilities.vk_max) return EncoderBackendKind::VaApi;
  return EncoderBackendKind::VulkanVideo;
}

std::string_view encoder_backend_name(const EncoderAbilities& abilities) {
  if (abilities.va_can_encode) return "va-api";
  if (!abilities.vk_max) return "none";
  return "vulkan video";
}

bool gpu_can_encode(const EncoderAbilities& abilities) {
  return abilities.va_can_encode.has_value() || abilities.vk_max.has_value();
}

std::pair<std::uint32_t, std::uint32_t> encoder_max_size(const EncoderAbilities& abilities) {
  if (choose_encoder_backend(abilities) == EncoderBackendKind::VaApi) {
    // A reported size of 0 is taken as unreported and replaced by UNREPORTED_MAX.
    return {abilities.va_max_width != 0 ? abilities.va_max_width : UNREPORTED_MAX,
            abilities.va_max_height != 0 ? abilities.va_max_height : UNREPORTED_MAX};
  }
  // vk_max is set here, since choose_encoder_backend returns VulkanVideo only when it is.
  return {abilities.vk_max->width, abilities.vk_max->height};
}

std::string_view encoder_backend_name(const GpuContext& context) {
  return encoder_backend_name(encoder_abilities(context));
}

bool gpu_can_encode(const GpuContext& context) { return gpu_can_encode(encoder_abilities(context)); }

std::pair<std::uint32_t, std::uint32_t> encoder_max_size(const GpuContext& context) {
  return encoder_max_size(encoder_abilities(context));
}

Result<void> check_encode_size(std::uint32_t width, std::uint32_t height) {
  // For example, 1920x1080 passes, while 1921x1080 and 0x1080 fail.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return tl::unexpected(
        Error::unsupported(fmt::format("{}x{} is not an even, non-zero size", width, height)));
  }
  return {};
}

}  // namespace ovrin::vk
