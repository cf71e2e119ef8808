#pragma once
// Annex B framing and the RBSP bit reader every H.264 header is read through.
// Pure functions; no state outlives a call; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ovrin-va/error.hpp"

namespace ovrin::va {

// One NAL unit of a byte stream; borrows the stream.
struct NalUnit {
  // From the header byte to the last non-zero byte; never empty.
  std::span<const std::uint8_t> data;
  std::uint8_t nal_unit_type = 0;  // header & 0x1F
  std::uint8_t nal_ref_idc = 0;    // (header >> 5) & 3
};

// Cuts a stream at its three-byte start codes (a four-byte code is a three-byte one
// with a zero before it). Bytes before the first code belong to no unit; trailing zero
// bytes of a unit are dropped, and a unit left empty is dropped. Never fails.
[[nodiscard]] std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> stream);

// Removes emulation-prevention bytes (the 03 of 00 00 03) from a NAL unit's payload.
[[nodiscard]] std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload);

// A cursor over one RBSP, most significant bit first. Every failure is a Bitstream
// error; a reader is not used again after one.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> rbsp) : data_(rbsp) {}

  [[nodiscard]] Result<bool> read_bit();
  // u(n), n up to 32; n = 0 reads nothing and gives 0.
  [[nodiscard]] Result<std::uint32_t> read_bits(std::uint32_t n);
  // ue(v); at most 31 leading zeros, so at most 4294967294.
  [[nodiscard]] Result<std::uint32_t> read_ue();
  // se(v), from the same code numbers as read_ue.
  [[nodiscard]] Result<std::int32_t> read_se();

  // The next bit to read, counted from the first bit of the RBSP.
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::span<const std::uint8_t> data() const { return data_; }

 private:
  [[nodiscard]] std::size_t bits_left() const { return data_.size() * 8 - pos_; }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace ovrin::va
