#include <cstddef>
#include <cstdint>
#include <span>

#include "h264_input.hpp"

// The SPS and PPS come from the input's prefix, so the slice is read under the
// parameter sets of real streams and of their mutations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovrin::va;
  const auto input = ovrin::fuzz::split_h264_input(std::span(data, size));
  if (!input) return 0;
  const auto sps = parse_sps(input->sps);
  if (!sps) return 0;
  const auto pps = parse_pps(input->pps, &*sps);
  if (!pps) return 0;
  ovrin::fuzz::require_bitstream_failure(parse_slice_header(input->slice, *sps, *pps));
  return 0;
}
