#pragma once
// The decoder's own picture bookkeeping, apart from VA: picture order counts (types 0
// and 2), which slot a picture decodes into, short-term marking (sliding window, MMCO 1
// and 5) and reference list 0 of P slices. Fed with parsed headers; pure, so every rule
// can be tested without a driver.
//
// A picture goes through `begin_dpb_picture` (order count, target, candidates), the
// caller decodes it, and only a decode that worked goes through `finish_dpb_picture`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ovrin-va/error.hpp"
#include "ovrin-va/h264/records.hpp"

namespace ovrin::va {

struct DpbSlot {
  std::uint32_t is_reference = 0;  // 1: marked as a short-term reference
  std::uint32_t frame_num = 0;
  std::int32_t poc = 0;

  friend bool operator==(const DpbSlot&, const DpbSlot&) = default;
};

// A marked slot offered to a picture as a reference.
struct RefCandidate {
  std::size_t slot = 0;
  std::uint32_t frame_num = 0;
  std::int32_t poc = 0;

  friend bool operator==(const RefCandidate&, const RefCandidate&) = default;
};

struct DpbState {
  // n + 1 slots for n = max_num_ref_frames clamped to 1..16; slot i decodes into surface
  // i, and surface n + 1 takes every non-reference picture.
  std::vector<DpbSlot> slots;
  std::uint8_t max_num_ref_frames = 0;  // as the SPS says
  std::uint32_t log2_max_frame_num = 4;
  std::int32_t prev_pic_order_cnt_msb = 0;
  std::int32_t prev_pic_order_cnt_lsb = 0;
  std::int32_t prev_frame_num_offset = 0;
  std::uint32_t prev_frame_num = 0;
};

// Fresh bookkeeping for a stream of this SPS: unmarked slots, order-count state at 0.
[[nodiscard]] DpbState new_dpb_state(const Sps& sps);
// The number of DPB slots an SPS asks for (n + 1).
[[nodiscard]] std::size_t dpb_slot_count(const Sps& sps);

struct DpbPicture {
  std::int32_t poc = 0;
  // The surface index the picture decodes into; slots.size() for a non-reference picture.
  std::size_t target = 0;
  bool reference = false;
  std::vector<RefCandidate> candidates;  // every marked slot, in slot order
};

// Refuses what the decoder does not decode (B pictures, long-term marking, order-count
// type 1), computes the order count (which stays computed even when the decode fails),
// unmarks everything on an IDR and picks the target, freeing the oldest reference when
// every slot is marked. `first` is the picture's first slice.
[[nodiscard]] Result<DpbPicture> begin_dpb_picture(DpbState& dpb, const Sps& sps, const SliceHeader& first);

// After a successful decode: marks the target, runs the sliding window or the picture's
// MMCO list, and moves prev_frame_num on.
void finish_dpb_picture(DpbState& dpb, const SliceHeader& first, const DpbPicture& picture);

// A slot's picture number against the current picture's frame number.
[[nodiscard]] std::int64_t pic_num(std::uint32_t frame_num, std::uint32_t current_frame_num,
                                   std::uint32_t log2_max_frame_num);

// Reference list 0 of a P slice (empty for other slices): candidates by picture number,
// highest first, then the slice's modifications, cut to the active count. A modification
// inserts its picture at its index and removes only later entries of the same number, so
// a picture may stand twice (each entry with its own weight).
[[nodiscard]] Result<std::vector<RefCandidate>> ref_pic_list0(const std::vector<RefCandidate>& candidates,
                                                              const SliceHeader& slice,
                                                              std::uint32_t log2_max_frame_num);

}  // namespace ovrin::va
