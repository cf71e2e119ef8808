#pragma once
// What the H.264 decoder hands the driver per picture, each built by a pure function from
// the parsed headers and the picture's bookkeeping, so that tests can compare fields: the
// picture parameters, the inverse-quantisation matrix and one slice's parameters.

#include <cstddef>
#include <cstdint>
#include <span>

#include <va/va.h>

#include "ovrin-va/dpb.hpp"
#include "ovrin-va/error.hpp"
#include "ovrin-va/h264/records.hpp"

namespace ovrin::va {

// A short-term reference as VA names it: its slot's surface, frame number and count.
[[nodiscard]] VAPictureH264 reference_entry(const RefCandidate& candidate, std::span<const VASurfaceID> surfaces);
// An unused entry: VA_INVALID_SURFACE, VA_PICTURE_H264_INVALID, everything else 0.
[[nodiscard]] VAPictureH264 invalid_entry();

// `surfaces` holds the stream's surface ids by index; `first` is the picture's first slice.
[[nodiscard]] VAPictureParameterBufferH264 decode_picture_params(const Sps& sps, const Pps& pps,
                                                                 const SliceHeader& first,
                                                                 const DpbPicture& picture,
                                                                 std::span<const VASurfaceID> surfaces);

// Flat 16 without matrices; otherwise the lists of the matrix in force (the PPS's, else
// the SPS's) as transmitted. Refuses lists that asked for the default matrix, and a
// matrix in force that lacks a list the picture uses (4x4 lists 0-5, 8x8 lists 0-1 with
// transform_8x8_mode_flag), since their fall-back lists are not built here.
[[nodiscard]] Result<VAIQMatrixBufferH264> decode_iq_matrix(const Sps& sps, const Pps& pps);

// One slice, its data being the whole NAL unit of `nal_size` bytes (header byte included).
[[nodiscard]] VASliceParameterBufferH264 decode_slice_params(const SliceHeader& slice, std::size_t nal_size,
                                                             std::span<const RefCandidate> list0,
                                                             std::span<const VASurfaceID> surfaces);

}  // namespace ovrin::va
