#include "ovrin-va/h264/annexb.hpp"

#include <cstring>

#include "unescape.hpp"

namespace ovrin::va {
namespace {

NalUnit make_unit(std::span<const std::uint8_t> stream, std::size_t start, std::size_t end) {
  while (end > start && stream[end - 1] == 0) --end;
  const auto data = stream.subspan(start, end - start);
  if (data.empty()) return NalUnit{};
  return NalUnit{data, static_cast<std::uint8_t>(data[0] & 0x1F),
                 static_cast<std::uint8_t>((data[0] >> 5) & 3)};
}

}  // namespace

std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> stream) {
  std::vector<NalUnit> units;
  const std::uint8_t* const base = stream.data();
  const std::size_t size = stream.size();
  // A start code at j is 00 00 01 at j..j+2: look for its 01 with memchr (the stream is
  // mostly slice data, where a 01 is rare) and check the two bytes before it.
  std::size_t scan = 0;          // the smallest j still possible
  std::size_t open = size;       // start of the unit being collected, size when none
  while (scan + 3 <= size) {
    const void* hit = std::memchr(base + scan + 2, 0x01, size - scan - 2);
    if (hit == nullptr) break;
    const auto one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[one - 1] != 0 || base[one - 2] != 0) {
      scan = one - 1;  // the 01 can be the middle of no code; j = one - 1 is next
      continue;
    }
    if (open != size) {
      NalUnit unit = make_unit(stream, open, one - 2);
      if (!unit.data.empty()) units.push_back(unit);
    }
    open = one + 1;
    scan = one + 1;
  }
  if (open != size) {
    NalUnit unit = make_unit(stream, open, size);
    if (!unit.data.empty()) units.push_back(unit);
  }
  return units;
}

std::size_t unescape_rbsp_into(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  unsigned zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    out[n++] = byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return n;
}

std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(payload.size());
  out.resize(unescape_rbsp_into(payload, out));
  return out;
}

Result<bool> BitReader::read_bit() {
  if (pos_ / 8 >= data_.size()) return bitstream_error("unexpected end of header");
  const bool bit = ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1) != 0;
  ++pos_;
  return bit;
}

Result<std::uint32_t> BitReader::read_bits(std::uint32_t n) {
  if (n > 32) return bitstream_error("field wider than 32 bits");
  if (n > bits_left()) {
    pos_ = data_.size() * 8;  // where a bit-by-bit read would have stopped
    return bitstream_error("unexpected end of header");
  }
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    value = (value << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    ++pos_;
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::uint32_t> BitReader::read_ue() {
  std::uint32_t zeros = 0;
  for (;;) {
    auto bit = read_bit();
    if (!bit) return tl::unexpected(bit.error());
    if (*bit) break;
    if (++zeros == 32) return bitstream_error("Exp-Golomb code too long");
  }
  auto rest = read_bits(zeros);
  if (!rest) return rest;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

Result<std::int32_t> BitReader::read_se() {
  auto code = read_ue();
  if (!code) return tl::unexpected(code.error());
  const std::uint64_t k = *code;
  if (k % 2 == 1) return static_cast<std::int32_t>((k + 1) / 2);
  return -static_cast<std::int32_t>(k / 2);
}

}  // namespace ovrin::va
