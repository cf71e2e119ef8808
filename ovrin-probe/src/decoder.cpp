/*
 * Builds a check's CPU decoder and runs decode and flush calls on it. Each component result
 * becomes a probe result holding the picture's BGRA bytes, or nothing while the decoder holds the
 * frame back.
 */
#include "decoder.hpp"

namespace ovrin::probe {
namespace {

// An error keeps the component's text, an empty result stays empty, and a frame gives up only its
// pixel data.
ProbeResult<std::optional<std::vector<std::uint8_t>>> picture_bytes(
    ovrin::sw::Result<std::optional<ovrin::proto::BgraFrame>> result) {
  if (!result) return fail(result.error());
  if (!*result) return std::nullopt;
  return std::move((*result)->data);
}

}  // namespace

// Any build error is passed on with its text unchanged.
ProbeResult<ProbeDecoder> new_probe_decoder(bool dual, std::uint32_t width, std::uint32_t height) {
  auto decoder = ovrin::sw::new_cpu_decoder(dual, width, height);
  if (!decoder) return fail(decoder.error());
  return ProbeDecoder(std::move(*decoder));
}

ProbeResult<std::optional<std::vector<std::uint8_t>>> decode_pair(ProbeDecoder& decoder,
                                                                 std::span<const std::uint8_t> main,
                                                                 std::optional<std::span<const std::uint8_t>> aux) {
  return std::visit(
      [&](ovrin::sw::CpuDecoder& cpu) { return picture_bytes(ovrin::sw::decode_cpu_frame(cpu, main, aux)); },
      decoder);
}

ProbeResult<std::optional<std::vector<std::uint8_t>>> flush_decoder(ProbeDecoder& decoder) {
  return std::visit([](ovrin::sw::CpuDecoder& cpu) { return picture_bytes(ovrin::sw::flush_cpu_decoder(cpu)); },
                    decoder);
}

}  // namespace ovrin::probe
