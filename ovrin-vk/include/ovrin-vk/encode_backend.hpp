#pragma once
// Which encoder the GPU tier uses on a context, and what that encoder accepts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ovrin-vk/context.hpp"
#include "ovrin-vk/error.hpp"

namespace ovrin::vk {

enum class EncoderBackendKind : std::uint8_t { VaApi, VulkanVideo };

// What a context offers for encoding, read once from its VA capabilities and probe.
struct EncoderAbilities {
  Result<void> va_can_encode;            // the VA layer's refusal when it cannot
  std::uint32_t va_max_width = 0;        // 0: not reported
  std::uint32_t va_max_height = 0;
  std::optional<VkExtent2D> vk_max;      // present with a Vulkan Video encoder
};

[[nodiscard]] EncoderAbilities encoder_abilities(const GpuContext& context);

// VA-API whenever it can encode or nothing else is there; Vulkan Video only in its place.
[[nodiscard]] EncoderBackendKind choose_encoder_backend(const EncoderAbilities& abilities);
// "va-api", "vulkan video" or "none".
[[nodiscard]] std::string_view encoder_backend_name(const EncoderAbilities& abilities);
[[nodiscard]] bool gpu_can_encode(const EncoderAbilities& abilities);
// The largest picture the chosen backend takes; VA maxima of 0 count as 4096.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> encoder_max_size(const EncoderAbilities& abilities);

[[nodiscard]] std::string_view encoder_backend_name(const GpuContext& context);
[[nodiscard]] bool gpu_can_encode(const GpuContext& context);
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> encoder_max_size(const GpuContext& context);

// `Unsupported` "{}x{} is not an even, non-zero size".
[[nodiscard]] Result<void> check_encode_size(std::uint32_t width, std::uint32_t height);

}  // namespace ovrin::vk
