#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <ovrin-va/h264/annexb.hpp>

// Every unit lies inside the input, in order, starts after a start code, is non-empty,
// ends in a non-zero byte and carries its header's fields.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  const std::uint8_t* previous_end = data;
  for (const ovrin::va::NalUnit& unit : ovrin::va::split_annexb(stream)) {
    const std::uint8_t* begin = unit.data.data();
    const std::uint8_t* end = begin + unit.data.size();
    if (unit.data.empty() || begin < previous_end + 3 || end > data + size) std::abort();
    if (begin[-1] != 1 || begin[-2] != 0 || begin[-3] != 0) std::abort();
    if (end[-1] == 0) std::abort();
    if (unit.nal_unit_type != (begin[0] & 0x1F) || unit.nal_ref_idc != ((begin[0] >> 5) & 3)) std::abort();
    previous_end = end;
  }
  return 0;
}
