#pragma once
// Reads the H.264 headers the system needs: SPS (7), PPS (8) and slice headers (1, 5),
// for progressive 8-bit 4:2:0 streams with one slice group and no SP/SI slices. The
// rest is refused with a Bitstream error naming what is missing. Values are judged
// against their ranges before they are narrowed into the records.
//
// Pure: nothing survives a call; any thread. Identifiers are never compared: a PPS is
// read against whatever SPS is handed in, a slice against whatever SPS and PPS.

#include <cstdint>
#include <span>
#include <string_view>

#include "ovrin-va/error.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/records.hpp"

namespace ovrin::va {

// Each takes a whole NAL unit, header byte included.
[[nodiscard]] Result<Sps> parse_sps(std::span<const std::uint8_t> nal);
// Fails when no SPS is handed in ("PPS refers to an unknown SPS").
[[nodiscard]] Result<Pps> parse_pps(std::span<const std::uint8_t> nal, const Sps* sps);
[[nodiscard]] Result<SliceHeader> parse_slice_header(std::span<const std::uint8_t> nal,
                                                     const Sps& sps, const Pps& pps);

// ue(v) no greater than `max`. Above it, a debug event "out-of-range header field"
// (field, value, max) at ovrin_va::h264::parser and "header field out of range".
[[nodiscard]] Result<std::uint32_t> read_ue_max(BitReader& reader, std::uint32_t max,
                                                std::string_view field);
// se(v) within min..max; out of range as read_ue_max, the event also carrying `min`.
[[nodiscard]] Result<std::int32_t> read_se_range(BitReader& reader, std::int32_t min,
                                                 std::int32_t max, std::string_view field);

}  // namespace ovrin::va
