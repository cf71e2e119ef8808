#pragma once
// What the H.264 encoder hands the driver, each built by a pure function so that tests
// can compare fields: the parameter sets, the sequence, rate-control, picture and slice
// parameters, and the packed slice header.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <va/va.h>
#include <va/va_enc_h264.h>

#include "ovrin-va/h264/records.hpp"

namespace ovrin::va {

struct CodedSize {
  std::uint32_t width = 0;   // rounded up to whole macroblocks
  std::uint32_t height = 0;

  friend bool operator==(const CodedSize&, const CodedSize&) = default;
};

[[nodiscard]] CodedSize coded_size(std::uint32_t width, std::uint32_t height);
// width x height x 2, at least 1 MiB, in whole 4 KiB pages.
[[nodiscard]] std::uint32_t coded_buffer_size(CodedSize coded);

// High profile, level 5.1, 16-bit frame_num and POC lsb, one reference, cropped to the
// configured (not the coded) size in two-pixel units.
[[nodiscard]] Sps encoder_sps(std::uint32_t width, std::uint32_t height);
// CABAC, one reference, deblocking control, nothing else.
[[nodiscard]] Pps encoder_pps();

[[nodiscard]] VAEncSequenceParameterBufferH264 sequence_params(const Sps& sps, std::uint32_t bitrate);
[[nodiscard]] VAEncMiscParameterRateControl rate_control_params(std::uint32_t bitrate, std::uint32_t vbv_ms,
                                                                std::uint32_t rc_mode);
[[nodiscard]] VAEncMiscParameterFrameRate frame_rate_params(std::uint32_t framerate);
// The VBV as bits (capped at 2^32 - 1), starting half full.
[[nodiscard]] VAEncMiscParameterHRD hrd_params(std::uint32_t bitrate, std::uint32_t vbv_ms);

// The picture being encoded and what it refers to.
struct ReferencePicture {
  VASurfaceID surface = VA_INVALID_SURFACE;
  std::uint32_t frame_num = 0;
  std::uint32_t poc = 0;
};
struct PictureSetup {
  bool idr = false;
  VASurfaceID target = VA_INVALID_SURFACE;  // the reconstructed picture's surface
  std::uint32_t frame_num = 0;
  std::uint32_t poc = 0;
  std::uint16_t idr_pic_id = 0;
  std::optional<ReferencePicture> reference;  // P pictures only
};

[[nodiscard]] VAEncPictureParameterBufferH264 picture_params(const PictureSetup& picture, const Pps& pps,
                                                             VABufferID coded_buffer);
[[nodiscard]] SliceHeader slice_header(const PictureSetup& picture);
[[nodiscard]] VAEncSliceParameterBufferH264 slice_params(const PictureSetup& picture, const Sps& sps);

// A packed header as the driver takes it: Annex B bytes and their exact bit count.
struct PackedHeader {
  std::vector<std::uint8_t> bytes;
  std::uint32_t bit_length = 0;
};
// 00 00 00 01, the NAL header byte, then the slice header's bits, unescaped and unaligned.
[[nodiscard]] PackedHeader packed_slice_header(const SliceHeader& header, const Sps& sps, const Pps& pps);

}  // namespace ovrin::va
