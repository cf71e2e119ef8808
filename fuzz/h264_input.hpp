#pragma once
// The H.264 fuzz targets' shared input layout: two length bytes, then an SPS unit and a
// PPS unit of those lengths, then a slice unit filling the rest. Seeds are real units of
// the sample streams.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <ovrin-va/h264/parser.hpp>

namespace ovrin::fuzz {

struct H264Input {
  std::span<const std::uint8_t> sps;
  std::span<const std::uint8_t> pps;
  std::span<const std::uint8_t> slice;
};

inline std::optional<H264Input> split_h264_input(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  const std::size_t sps_len = data[0];
  const std::size_t pps_len = data[1];
  if (data.size() < 2 + sps_len + pps_len) return std::nullopt;
  return H264Input{data.subspan(2, sps_len), data.subspan(2 + sps_len, pps_len), data.subspan(2 + sps_len + pps_len)};
}

// Every failure of the parser is a Bitstream error.
template <class T>
void require_bitstream_failure(const va::Result<T>& result) {
  if (!result && result.error().template as<va::VaError::Bitstream>() == nullptr) std::abort();
}

}  // namespace ovrin::fuzz
