/*
 * Forwards each read to the BitReader until a failure is recorded; after that each read returns
 * zero without reading, and refuse keeps only the first error.
 */
#include "header_reader.hpp"

#include <bit>

#include "ovrin-va/h264/parser.hpp"

namespace ovrin::va {

bool HeaderReader::flag() { return failed() ? false : take(reader_.read_bit()); }

std::uint32_t HeaderReader::bits(std::uint32_t n) { return failed() ? 0 : take(reader_.read_bits(n)); }

std::uint32_t HeaderReader::ue() { return failed() ? 0 : take(reader_.read_ue()); }

std::int32_t HeaderReader::se() { return failed() ? 0 : take(reader_.read_se()); }

std::uint32_t HeaderReader::ue_max(std::uint32_t max, std::string_view field) {
  return failed() ? 0 : take(read_ue_max(reader_, max, field));
}

std::int32_t HeaderReader::se_range(std::int32_t min, std::int32_t max, std::string_view field) {
  return failed() ? 0 : take(read_se_range(reader_, min, max, field));
}

void HeaderReader::refuse(std::string_view text) {
  if (!failed()) error_ = VaError{VaError::Bitstream{text}};
}

bool HeaderReader::more_rbsp_data() const {
  const auto data = reader_.data();
  std::size_t last = data.size();
  while (last > 0 && data[last - 1] == 0) --last;
  if (last == 0) return false;
  // The stop bit is the lowest set bit of the last nonzero byte, and trailing zero bytes are
  // skipped; for example, 0x40 at index 2 gives 2 * 8 + 7 - 6 = 17. An all-zero RBSP has no stop
  // bit, so the result is false.
  const std::size_t stop =
      (last - 1) * 8 + 7 - static_cast<std::size_t>(std::countr_zero(data[last - 1]));
  return reader_.pos() < stop;
}

}  // namespace ovrin::va
