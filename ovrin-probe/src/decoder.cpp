#include "decoder.hpp"

namespace ovrin::probe {
namespace {

ProbeResult<std::optional<std::vector<std::uint8_t>>> picture_bytes(
    ovrin::sw::Result<std::optional<ovrin::proto::BgraFrame>> result) {
  if (!result) return fail(result.error());
  if (!*result) return std::nullopt;
  return std::move((*result)->data);
}

}  // namespace

ProbeResult<ProbeDecoder> new_probe_decoder(bool dual, std::uint32_t width, std::uint32_t height) {
  auto decoder = ovrin::sw::new_cpu_decoder(dual, width, height);
  if (!decoder) return fail(decoder.error());
  return ProbeDecoder(std::move(*decoder));
}

ProbeResult<ProbeDecoder> new_probe_gpu_decoder(const ovrin::vk::SharedGpuContext& context, bool dual,
                                                std::uint32_t width, std::uint32_t height) {
  auto decoder = ovrin::vk::new_gpu_decoder(context, dual, width, height);
  if (!decoder) return fail(decoder.error().message());
  return ProbeDecoder(std::in_place_type<ovrin::vk::GpuDecoder>, std::move(*decoder));
}

ProbeResult<std::optional<std::vector<std::uint8_t>>> decode_pair(ProbeDecoder& decoder,
                                                                 std::span<const std::uint8_t> main,
                                                                 std::optional<std::span<const std::uint8_t>> aux) {
  struct Decode {
    ProbeResult<std::optional<std::vector<std::uint8_t>>> operator()(ovrin::sw::CpuDecoder& cpu) const {
      return picture_bytes(ovrin::sw::decode_cpu_frame(cpu, main, aux));
    }
    ProbeResult<std::optional<std::vector<std::uint8_t>>> operator()(ovrin::vk::GpuDecoder& gpu) const {
      auto picture = ovrin::vk::decode_and_read_back(gpu, main, aux.value_or(std::span<const std::uint8_t>()));
      if (!picture) return fail(picture.error().message());
      return std::move(*picture);
    }
    std::span<const std::uint8_t> main;
    std::optional<std::span<const std::uint8_t>> aux;
  };
  return std::visit(Decode{main, aux}, decoder);
}

ProbeResult<std::optional<std::vector<std::uint8_t>>> flush_decoder(ProbeDecoder& decoder) {
  // The GPU decoder hands every picture out as it decodes it: nothing is held back.
  auto* cpu = std::get_if<ovrin::sw::CpuDecoder>(&decoder);
  if (cpu == nullptr) return std::nullopt;
  return picture_bytes(ovrin::sw::flush_cpu_decoder(*cpu));
}

}  // namespace ovrin::probe
