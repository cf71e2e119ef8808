#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <ovrin-va/h264/writer.hpp>

#include "h264_input.hpp"

// What parses and lies inside the writer's subset is written, and the writing parses
// back to the same record.
namespace {

using namespace ovrin::va;

std::vector<std::uint8_t> with_header(std::uint8_t header, const std::vector<std::uint8_t>& rbsp) {
  return nal_unit(static_cast<std::uint8_t>(header >> 5), header & 0x1F, rbsp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = ovrin::fuzz::split_h264_input(std::span(data, size));
  if (!input) return 0;
  auto sps = parse_sps(input->sps);
  if (!sps || sps->seq_scaling_lists) return 0;
  sps->vui_parameters_present_flag = false;
  if (parse_sps(with_header(0x67, write_sps(*sps))) != *sps) std::abort();

  const auto pps = parse_pps(input->pps, &*sps);
  if (!pps || pps->pic_scaling_lists) return 0;
  if (parse_pps(with_header(0x68, write_pps(*pps)), &*sps) != *pps) std::abort();

  auto slice = parse_slice_header(input->slice, *sps, *pps);
  if (!slice || slice->slice_type == slice_type_b || slice->pred_weight_table) return 0;
  BitWriter written = write_slice_header(*slice, *sps, *pps);
  slice->header_bits = static_cast<std::uint32_t>(written.bit_length());
  // The parser needs no bits after the header; a stop bit keeps the unit non-empty.
  write_trailing_bits(written);
  const std::uint8_t header = input->slice[0];
  if (parse_slice_header(with_header(header, written.bytes), *sps, *pps) != *slice) std::abort();
  return 0;
}
