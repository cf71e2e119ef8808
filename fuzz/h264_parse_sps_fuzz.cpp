/*
 * Parses arbitrary bytes as an SPS; any failure must be a Bitstream error.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "h264_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovrin::fuzz::require_bitstream_failure(ovrin::va::parse_sps(std::span(data, size)));
  return 0;
}
