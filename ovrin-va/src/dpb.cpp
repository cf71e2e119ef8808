#include "ovrin-va/dpb.hpp"

#include <algorithm>

namespace ovrin::va {
namespace {

// Operations 1 and 5 are the only MMCO values begin_dpb_picture accepts.
constexpr std::uint32_t mmco_unmark_short_term = 1;
constexpr std::uint32_t mmco_unmark_all = 5;

bool is_idr(const SliceHeader& slice) { return slice.nal_unit_type == 5; }

bool has_mmco(const SliceHeader& slice, std::uint32_t operation) {
  return slice.mmco && std::any_of(slice.mmco->begin(), slice.mmco->end(), [&](const Mmco& op) {
           return op.memory_management_control_operation == operation;
         });
}

// Type 2 gives POC = 2 * (FrameNumOffset + frame_num), minus 1 for a non-reference picture. With a
// maximum frame_num of 16, a prev_frame_num of 15 and frame_num 1, the offset grows by 16 and a
// reference picture gets 34. Type 0 detects lsb wrap: with max_lsb 16, prev_lsb 14 and lsb 2, the
// gap of 12 is at least 8, so msb grows by 16 and POC is 18 when prev msb is 0.
std::int32_t picture_order_count(DpbState& dpb, const Sps& sps, const SliceHeader& slice) {
  const bool reference = slice.nal_ref_idc != 0;
  if (sps.pic_order_cnt_type == 2) {
    if (is_idr(slice)) {
      dpb.prev_frame_num_offset = 0;
      return 0;
    }
    // The offset is updated for every picture, but prev_frame_num changes only in
    // finish_dpb_picture.
    std::int64_t offset = dpb.prev_frame_num_offset;
    if (slice.frame_num < dpb.prev_frame_num) offset += std::int64_t{1} << dpb.log2_max_frame_num;
    dpb.prev_frame_num_offset = static_cast<std::int32_t>(offset);
    return static_cast<std::int32_t>(2 * (offset + slice.frame_num) - (reference ? 0 : 1));
  }
  const std::int64_t max_lsb = std::int64_t{1} << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
  const std::int64_t prev_msb = is_idr(slice) ? 0 : dpb.prev_pic_order_cnt_msb;
  const std::int64_t prev_lsb = is_idr(slice) ? 0 : dpb.prev_pic_order_cnt_lsb;
  const std::int64_t lsb = slice.pic_order_cnt_lsb;
  std::int64_t msb = prev_msb;
  if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
    msb = prev_msb + max_lsb;
  } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
    msb = prev_msb - max_lsb;
  }
  // Only reference pictures move the type 0 predictors.
  if (reference) {
    dpb.prev_pic_order_cnt_msb = static_cast<std::int32_t>(msb);
    dpb.prev_pic_order_cnt_lsb = static_cast<std::int32_t>(lsb);
  }
  return static_cast<std::int32_t>(msb + lsb);
}

// The marked slot with the smallest picture number, the lowest index on a tie.
std::optional<std::size_t> oldest_reference(const DpbState& dpb, std::uint32_t current_frame_num) {
  std::optional<std::size_t> oldest;
  std::int64_t oldest_num = 0;
  for (std::size_t i = 0; i < dpb.slots.size(); ++i) {
    if (dpb.slots[i].is_reference == 0) continue;
    // pic_num makes frame numbers from before a wrap negative, so they rank as older; the result
    // is nullopt when no slot is marked.
    const std::int64_t num = pic_num(dpb.slots[i].frame_num, current_frame_num, dpb.log2_max_frame_num);
    if (!oldest || num < oldest_num) {
      oldest = i;
      oldest_num = num;
    }
  }
  return oldest;
}

std::size_t marked_count(const DpbState& dpb) {
  return static_cast<std::size_t>(
      std::count_if(dpb.slots.begin(), dpb.slots.end(), [](const DpbSlot& s) { return s.is_reference != 0; }));
}

}  // namespace

std::size_t dpb_slot_count(const Sps& sps) {
  // max_num_ref_frames is clamped to 1..16, plus one spare slot, so 0 gives 2, 4 gives 5 and 20
  // gives 17.
  return static_cast<std::size_t>(std::clamp<std::uint8_t>(sps.max_num_ref_frames, 1, 16)) + 1;
}

DpbState new_dpb_state(const Sps& sps) {
  DpbState dpb;
  dpb.slots.assign(dpb_slot_count(sps), DpbSlot{});
  dpb.max_num_ref_frames = sps.max_num_ref_frames;
  dpb.log2_max_frame_num = sps.log2_max_frame_num_minus4 + 4u;
  return dpb;
}

// A frame_num above the current one dates from before the last wrap. With log2 4 and current 2,
// frame 14 maps to 14 - 16 = -2.
std::int64_t pic_num(std::uint32_t frame_num, std::uint32_t current_frame_num, std::uint32_t log2_max_frame_num) {
  const std::int64_t num = frame_num;
  return frame_num > current_frame_num ? num - (std::int64_t{1} << log2_max_frame_num) : num;
}

// Any MMCO other than 1 or 5 counts as long-term marking and is rejected.
Result<DpbPicture> begin_dpb_picture(DpbState& dpb, const Sps& sps, const SliceHeader& first) {
  if (first.slice_type == slice_type_b) return bitstream_error("B slices are not supported");
  const bool long_term_mmco =
      first.mmco && std::any_of(first.mmco->begin(), first.mmco->end(), [](const Mmco& op) {
        return op.memory_management_control_operation != mmco_unmark_short_term &&
               op.memory_management_control_operation != mmco_unmark_all;
      });
  if (first.long_term_reference_flag || long_term_mmco) {
    return bitstream_error("long-term reference marking is not supported");
  }
  if (sps.pic_order_cnt_type == 1) return bitstream_error("pic_order_cnt_type 1 is not supported");

  DpbPicture picture;
  // POC is computed before the IDR clears marks, since it reads the prev state left by the
  // previous picture.
  picture.poc = picture_order_count(dpb, sps, first);
  if (is_idr(first)) {
    for (DpbSlot& slot : dpb.slots) slot.is_reference = 0;
  }
  picture.reference = first.nal_ref_idc != 0;
  if (!picture.reference) {
    // A non-reference picture goes to a surface one past the last slot and is never stored in the
    // DPB.
    picture.target = dpb.slots.size();
  } else {
    const auto free = std::find_if(dpb.slots.begin(), dpb.slots.end(), [](const DpbSlot& s) { return s.is_reference == 0; });
    if (free != dpb.slots.end()) {
      picture.target = static_cast<std::size_t>(free - dpb.slots.begin());
    } else {
      // Every slot is marked here, so oldest_reference has a result; the picture with the smallest
      // pic_num is evicted.
      picture.target = *oldest_reference(dpb, first.frame_num);
      dpb.slots[picture.target].is_reference = 0;
    }
  }
  for (std::size_t i = 0; i < dpb.slots.size(); ++i) {
    const DpbSlot& slot = dpb.slots[i];
    // The target slot was free or has just been unmarked, so it never appears among the
    // candidates.
    if (slot.is_reference != 0) picture.candidates.push_back(RefCandidate{i, slot.frame_num, slot.poc});
  }
  return picture;
}

void finish_dpb_picture(DpbState& dpb, const SliceHeader& first, const DpbPicture& picture) {
  if (picture.reference) {
    dpb.slots[picture.target] = DpbSlot{1, first.frame_num, picture.poc};
    if (!first.mmco) {
      const std::size_t keep = std::max<std::size_t>(dpb.max_num_ref_frames, 1);
      while (marked_count(dpb) > keep) dpb.slots[*oldest_reference(dpb, first.frame_num)].is_reference = 0;
    } else {
      for (const Mmco& op : *first.mmco) {
        if (op.memory_management_control_operation == mmco_unmark_short_term) {
          // picNumX = CurrPicNum - (difference + 1); with frame_num 7 and
          // difference_of_pic_nums_minus1 1, the picture with pic_num 5 is unmarked.
          const std::int64_t unmarked = std::int64_t{first.frame_num} - (std::int64_t{op.difference_of_pic_nums_minus1} + 1);
          for (DpbSlot& slot : dpb.slots) {
            if (slot.is_reference != 0 && pic_num(slot.frame_num, first.frame_num, dpb.log2_max_frame_num) == unmarked) {
              slot.is_reference = 0;
            }
          }
        } else if (op.memory_management_control_operation == mmco_unmark_all) {
          for (std::size_t i = 0; i < dpb.slots.size(); ++i) {
            if (i != picture.target) dpb.slots[i].is_reference = 0;
          }
          // After operation 5 the current picture is stored with frame_num 0 and POC 0, so later
          // pic_num ranking treats it as the first frame.
          dpb.slots[picture.target].frame_num = 0;
          dpb.slots[picture.target].poc = 0;
        }
      }
    }
  }
  // Operation 5 resets all POC predictors, just as an IDR does.
  if (has_mmco(first, mmco_unmark_all)) {
    dpb.prev_frame_num = 0;
    dpb.prev_frame_num_offset = 0;
    dpb.prev_pic_order_cnt_msb = 0;
    dpb.prev_pic_order_cnt_lsb = 0;
  } else {
    dpb.prev_frame_num = first.frame_num;
  }
}

Result<std::vector<RefCandidate>> ref_pic_list0(const std::vector<RefCandidate>& candidates, const SliceHeader& slice,
                                                std::uint32_t log2_max_frame_num) {
  if (slice.slice_type != slice_type_p) return std::vector<RefCandidate>{};
  const std::uint32_t current = slice.frame_num;
  const auto num_of = [&](const RefCandidate& c) { return pic_num(c.frame_num, current, log2_max_frame_num); };
  std::vector<RefCandidate> initial = candidates;
  // Sorted by descending pic_num, and stable, so ties keep slot order; the list is then cut to the
  // active count.
  std::stable_sort(initial.begin(), initial.end(),
                   [&](const RefCandidate& a, const RefCandidate& b) { return num_of(a) > num_of(b); });
  const std::size_t active = std::size_t{slice.num_ref_idx_l0_active_minus1} + 1;
  if (initial.size() > active) initial.resize(active);
  if (slice.ref_pic_list_modification_l0.empty()) return initial;

  // Entries past the initial list are "no reference picture" until a modification fills them.
  std::vector<std::optional<RefCandidate>> list(initial.begin(), initial.end());
  list.resize(active);
  const std::int64_t max_frame_num = std::int64_t{1} << log2_max_frame_num;
  // With current 3, a maximum of 16, idc 0 and value 4, the predictor moves to 3 - 5 = -2, wraps
  // to 14, and 14 > 3 gives a wanted pic_num of -2.
  std::int64_t predictor = current;
  std::size_t ref_idx = 0;
  for (const RefPicListModification& m : slice.ref_pic_list_modification_l0) {
    const std::int64_t step = std::int64_t{m.value} + 1;
    if (m.modification_of_pic_nums_idc == 0) {
      predictor -= step;
    } else if (m.modification_of_pic_nums_idc == 1) {
      predictor += step;
    } else {
      return bitstream_error("long-term reference lists are not supported");
    }
    // The double modulo keeps the predictor in [0, max_frame_num) even when it is negative.
    predictor = ((predictor % max_frame_num) + max_frame_num) % max_frame_num;
    const std::int64_t wanted = predictor > current ? predictor - max_frame_num : predictor;
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const RefCandidate& c) { return num_of(c) == wanted; });
    // The named picture must be among the marked candidates.
    if (found == candidates.end()) return bitstream_error("reference list names a missing picture");
    // When there are more modifications than active entries, later ones are placed at the end,
    // where the resize drops them.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(ref_idx, list.size())), *found);
    ++ref_idx;
    // Only later copies of the same picture go; one placed before this index stays.
    for (std::size_t i = ref_idx; i < list.size();) {
      if (list[i] && num_of(*list[i]) == wanted) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // The insert pushes one entry past the active count; this drops it.
    list.resize(active);
  }
  std::vector<RefCandidate> out;
  out.reserve(active);
  for (const auto& entry : list) {
    // Positions no modification filled are dropped, so the result can be shorter than the active
    // count.
    if (entry) out.push_back(*entry);
  }
  return out;
}

}  // namespace ovrin::va
