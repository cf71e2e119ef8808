#include <cstddef>
#include <cstdint>
#include <span>

#include "h264_input.hpp"

// A PPS reads only the SPS's chroma format: try it against 4:2:0 and 4:4:4.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovrin::va;
  Sps sps;
  ovrin::fuzz::require_bitstream_failure(parse_pps(std::span(data, size), &sps));
  sps.chroma_format_idc = 3;
  ovrin::fuzz::require_bitstream_failure(parse_pps(std::span(data, size), &sps));
  return 0;
}
