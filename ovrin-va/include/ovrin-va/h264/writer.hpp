#pragma once
// Writes the H.264 headers the encoder hands to the driver: SPS, PPS and slice headers
// for progressive frames, one slice group, I and P slices, no weighted prediction, no
// scaling matrices, no VUI. A record outside that subset is a caller's bug and stops the
// program with the reason.
//
// Pure functions; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "ovrin-va/h264/records.hpp"

namespace ovrin::va {

// Appends bits most significant first.
struct BitWriter {
  std::vector<std::uint8_t> bytes;  // the last one may be partly filled
  std::uint8_t bit = 0;             // bits used in the last byte; 0: it is full (or none)

  // The exact number of bits written.
  [[nodiscard]] std::size_t bit_length() const {
    return bit == 0 ? bytes.size() * 8 : bytes.size() * 8 - 8 + bit;
  }
};

void write_bit(BitWriter& w, bool bit);
// u(n): the n low bits of `value`.
void write_bits(BitWriter& w, std::uint64_t value, unsigned n);
void write_ue(BitWriter& w, std::uint32_t value);
// se(v); the code number is formed in 64 bits, so INT32_MIN comes out as ue(2^32)
// (which readers refuse) rather than wrapping.
void write_se(BitWriter& w, std::int32_t value);
// rbsp_trailing_bits: a 1, then zeros to the byte boundary.
void write_trailing_bits(BitWriter& w);

// The SPS or PPS RBSP, trailing bits included.
[[nodiscard]] std::vector<std::uint8_t> write_sps(const Sps& sps);
[[nodiscard]] std::vector<std::uint8_t> write_pps(const Pps& pps);
// The slice header alone: not byte-aligned, no trailing bits.
[[nodiscard]] BitWriter write_slice_header(const SliceHeader& header, const Sps& sps, const Pps& pps);

// Inserts emulation-prevention bytes.
[[nodiscard]] std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp);
// The NAL header byte followed by the escaped payload.
[[nodiscard]] std::vector<std::uint8_t> nal_unit(std::uint8_t nal_ref_idc, std::uint8_t nal_unit_type,
                                                 std::span<const std::uint8_t> payload);
// 00 00 00 01, the header byte (nal_ref_idc 3), then the payload escaped or as it is
// (a packed header for a driver that escapes it itself).
[[nodiscard]] std::vector<std::uint8_t> parameter_set_nal(std::uint8_t nal_unit_type,
                                                          std::span<const std::uint8_t> payload,
                                                          bool escape);

}  // namespace ovrin::va
