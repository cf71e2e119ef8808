#pragma once
// The decoder a check uses, whichever tier decodes, and the two calls the checks make on it.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <ovrin-sw/cpu_decoder.hpp>
#include <ovrin-vk/decode_pipeline.hpp>

#include "error.hpp"

namespace ovrin::probe {

// One alternative per decode tier: the CPU decoder and the GPU decode pipeline.
using ProbeDecoder = std::variant<ovrin::sw::CpuDecoder, ovrin::vk::GpuDecoder>;

// A CPU decoder for (dual, width, height); its build error unchanged.
[[nodiscard]] ProbeResult<ProbeDecoder> new_probe_decoder(bool dual, std::uint32_t width, std::uint32_t height);
// A GPU decoder on the context; its build error's text unchanged.
[[nodiscard]] ProbeResult<ProbeDecoder> new_probe_gpu_decoder(const ovrin::vk::SharedGpuContext& context, bool dual,
                                                              std::uint32_t width, std::uint32_t height);

// Decodes one access unit of the main stream and, for Dual420, the matching aux one.
// The picture as tight BGRA, or nothing while the decoder holds it back.
[[nodiscard]] ProbeResult<std::optional<std::vector<std::uint8_t>>> decode_pair(
    ProbeDecoder& decoder, std::span<const std::uint8_t> main, std::optional<std::span<const std::uint8_t>> aux);

// After the last input: a picture still held inside the decoder, or nothing.
[[nodiscard]] ProbeResult<std::optional<std::vector<std::uint8_t>>> flush_decoder(ProbeDecoder& decoder);

}  // namespace ovrin::probe
