/*
 * Drives the reference-picture bookkeeping directly, without libva. begin_dpb_picture picks a
 * target slot, the reference candidates and the order count, or refuses the slice.
 * finish_dpb_picture then marks the result, so a picture whose decode fails never enters the
 * state. Tests build states by decoding runs of IDR and P slices, or by writing slots by hand.
 * They check slot counts, sliding-window and MMCO marking, both supported order-count types, and
 * the list ref_pic_list0 builds with its modifications.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ovrin-va/dpb.hpp"

namespace ovrin::va {
namespace {

// MaxFrameNum 16 and MaxPicOrderCntLsb 256.
Sps test_sps(std::uint8_t max_num_ref_frames, std::uint8_t poc_type = 2) {
  Sps sps;
  sps.profile_idc = 100;
  sps.log2_max_frame_num_minus4 = 0;
  sps.pic_order_cnt_type = poc_type;
  // Frame-number bits 0 + 4 give MaxFrameNum 16, and lsb bits 4 + 4 = 8 give MaxPicOrderCntLsb
  // 256.
  sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
  sps.max_num_ref_frames = max_num_ref_frames;
  return sps;
}

SliceHeader idr() {
  SliceHeader s;
  s.nal_unit_type = 5;
  s.nal_ref_idc = 3;
  s.slice_type = slice_type_i;
  return s;
}

SliceHeader p(std::uint32_t frame_num, std::uint8_t nal_ref_idc = 2) {
  SliceHeader s;
  s.nal_unit_type = 1;
  s.nal_ref_idc = nal_ref_idc;
  s.slice_type = slice_type_p;
  s.frame_num = frame_num;
  return s;
}

// Runs one picture through the bookkeeping as a decode that worked.
DpbPicture decode(DpbState& dpb, const Sps& sps, const SliceHeader& slice) {
  auto picture = begin_dpb_picture(dpb, sps, slice);
  EXPECT_TRUE(picture) << picture.error().text();
  finish_dpb_picture(dpb, slice, *picture);
  return *picture;
}

std::vector<std::uint32_t> frame_nums(const std::vector<RefCandidate>& list) {
  std::vector<std::uint32_t> out;
  for (const RefCandidate& c : list) out.push_back(c.frame_num);
  return out;
}

std::vector<std::uint32_t> marked(const DpbState& dpb) {
  std::vector<std::uint32_t> out;
  for (const DpbSlot& slot : dpb.slots) {
    if (slot.is_reference != 0) out.push_back(slot.frame_num);
  }
  return out;
}

TEST(VaDecoderDpb, SlotsFollowMaxNumRefFrames) {
  // There is one slot per reference frame, at least one, plus one more: 0 and 1 give 2, and 16
  // gives 17.
  EXPECT_EQ(new_dpb_state(test_sps(0)).slots.size(), 2u);
  EXPECT_EQ(new_dpb_state(test_sps(1)).slots.size(), 2u);
  EXPECT_EQ(new_dpb_state(test_sps(3)).slots.size(), 4u);
  EXPECT_EQ(new_dpb_state(test_sps(16)).slots.size(), 17u);
}

TEST(VaDecoderDpb, OneReferenceAlternatesTwoSlots) {
  const Sps sps = test_sps(1);
  DpbState dpb = new_dpb_state(sps);
  std::vector<std::size_t> targets{decode(dpb, sps, idr()).target};
  for (std::uint32_t f = 1; f <= 4; ++f) {
    const DpbPicture picture = decode(dpb, sps, p(f));
    targets.push_back(picture.target);
    ASSERT_EQ(picture.candidates.size(), 1u);
    EXPECT_EQ(picture.candidates[0].frame_num, f - 1);  // the previous picture is the reference
    EXPECT_EQ(marked(dpb), std::vector<std::uint32_t>{f});
  }
  // With a single reference, each P picture writes the slot the previous reference does not hold.
  EXPECT_EQ(targets, (std::vector<std::size_t>{0, 1, 0, 1, 0}));
}

TEST(VaDecoderDpb, FrameNumWrapOrdersByPictureNumber) {
  const Sps sps = test_sps(2);
  DpbState dpb = new_dpb_state(sps);
  // Frame 15 comes from before the wrap. With the current frame 1, pic_num gives 15 - 16 = -1,
  // below frame 0's 0, so the list puts 0 first and the sliding window drops 15. Slot 2 is free,
  // hence target 2.
  dpb.slots[0] = DpbSlot{1, 15, 30};
  dpb.slots[1] = DpbSlot{1, 0, 32};
  dpb.prev_frame_num = 0;
  SliceHeader slice = p(1);
  slice.num_ref_idx_l0_active_minus1 = 1;
  auto picture = begin_dpb_picture(dpb, sps, slice);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->target, 2u);
  EXPECT_EQ(pic_num(15, 1, 4), -1);
  auto list = ref_pic_list0(picture->candidates, slice, 4);
  ASSERT_TRUE(list);
  EXPECT_EQ(frame_nums(*list), (std::vector<std::uint32_t>{0, 15}));
  finish_dpb_picture(dpb, slice, *picture);
  EXPECT_EQ(marked(dpb), (std::vector<std::uint32_t>{0, 1}));  // 15 (picture number -1) went first
}

TEST(VaDecoderDpb, PictureOrderCountType0Wraps) {
  const Sps sps = test_sps(1, 0);
  DpbState dpb = new_dpb_state(sps);
  SliceHeader first = idr();
  first.pic_order_cnt_lsb = 0;
  decode(dpb, sps, first);
  for (std::uint32_t f = 1; f <= 3; ++f) {
    SliceHeader climb = p(f);
    // The lsb climbs 0, 100, 200, 250. Then 4 drops by more than 128, half of 256, so the msb
    // grows by 256 and the count is 256 + 4 = 260.
    climb.pic_order_cnt_lsb = f == 3 ? 250 : 100 * f;
    EXPECT_EQ(decode(dpb, sps, climb).poc, static_cast<std::int32_t>(climb.pic_order_cnt_lsb));
  }
  SliceHeader after = p(4);
  after.pic_order_cnt_lsb = 4;
  EXPECT_EQ(decode(dpb, sps, after).poc, 260);  // msb + 256
  EXPECT_EQ(dpb.prev_pic_order_cnt_msb, 256);
  SliceHeader back = p(5);
  back.pic_order_cnt_lsb = 250;
  EXPECT_EQ(decode(dpb, sps, back).poc, 250);  // lsb jumps up by more than half: msb - 256
  // A non-reference picture does not move the previous parts.
  SliceHeader unreferenced = p(6, 0);
  unreferenced.pic_order_cnt_lsb = 10;
  // Measured from the last reference (msb 0, lsb 250), 10 lies 240 below, more than 128, so the
  // msb becomes 256 and the count 266.
  EXPECT_EQ(decode(dpb, sps, unreferenced).poc, 266);
  EXPECT_EQ(dpb.prev_pic_order_cnt_lsb, 250);
}

TEST(VaDecoderDpb, NonReferencePictureUsesTheLastSurface) {
  const Sps sps = test_sps(1);
  DpbState dpb = new_dpb_state(sps);
  decode(dpb, sps, idr());
  const std::vector<DpbSlot> before = dpb.slots;
  DpbState twin = dpb;
  const DpbPicture unreferenced = decode(dpb, sps, p(1, 0));
  // A non-reference picture goes into the extra last slot, 2 here, and marks nothing, though
  // prev_frame_num still moves to 1.
  EXPECT_EQ(unreferenced.target, 2u);
  EXPECT_EQ(dpb.slots, before);
  EXPECT_EQ(dpb.prev_frame_num, 1u);
  // With order-count type 2, a reference picture counts 2 × frame number and a non-reference one 1
  // less: 2 against 1 for frame 1.
  EXPECT_EQ(decode(twin, sps, p(1)).poc, unreferenced.poc + 1);
}

TEST(VaDecoderDpb, Mmco1UnmarksTheNamedPicture) {
  const Sps sps = test_sps(3);
  DpbState dpb = new_dpb_state(sps);
  decode(dpb, sps, idr());
  for (std::uint32_t f = 1; f <= 6; ++f) decode(dpb, sps, p(f));
  // The sliding window keeps the three newest of frames 0 to 6.
  EXPECT_EQ(marked(dpb), (std::vector<std::uint32_t>{4, 5, 6}));
  SliceHeader seven = p(7);
  // Difference 0 names picture number 7 - 1 = 6, which is unmarked.
  seven.mmco = std::vector<Mmco>{Mmco{1, 0, 0, 0, 0}};
  decode(dpb, sps, seven);
  // No sliding window with an MMCO list: 4 and 5 stay next to 7.
  EXPECT_EQ(marked(dpb), (std::vector<std::uint32_t>{4, 5, 7}));
}

TEST(VaDecoderDpb, Mmco5StartsOver) {
  for (const std::uint8_t poc_type : {0, 2}) {
    SCOPED_TRACE(poc_type);
    const Sps sps = test_sps(3, poc_type);
    DpbState dpb = new_dpb_state(sps);
    decode(dpb, sps, idr());
    for (std::uint32_t f = 1; f <= 2; ++f) {
      SliceHeader slice = p(f);
      slice.pic_order_cnt_lsb = 2 * f;
      decode(dpb, sps, slice);
    }
    SliceHeader reset = p(3);
    reset.pic_order_cnt_lsb = 6;
    reset.mmco = std::vector<Mmco>{Mmco{5, 0, 0, 0, 0}};
    // MMCO 5 unmarks every other picture and makes this one frame 0 with count 0, so all previous
    // values restart from 0 under both order-count types.
    const DpbPicture picture = decode(dpb, sps, reset);
    ASSERT_EQ(marked(dpb), std::vector<std::uint32_t>{0});
    EXPECT_EQ(dpb.slots[picture.target], (DpbSlot{1, 0, 0}));
    EXPECT_EQ(dpb.prev_frame_num, 0u);
    EXPECT_EQ(dpb.prev_frame_num_offset, 0);
    EXPECT_EQ(dpb.prev_pic_order_cnt_msb, 0);
    EXPECT_EQ(dpb.prev_pic_order_cnt_lsb, 0);
    SliceHeader next = p(1);
    next.pic_order_cnt_lsb = 2;
    EXPECT_EQ(decode(dpb, sps, next).poc, 2);
  }
}

TEST(VaDecoderDpb, EveryMarkedSlotFreesTheOldest) {
  const Sps sps = test_sps(1);
  DpbState dpb = new_dpb_state(sps);
  decode(dpb, sps, idr());
  SliceHeader one = p(1);
  one.mmco = std::vector<Mmco>{};  // adaptive marking without operations: nothing unmarked
  decode(dpb, sps, one);
  EXPECT_EQ(marked(dpb), (std::vector<std::uint32_t>{0, 1}));
  // The empty MMCO list left both slots marked. With no free slot, the oldest, frame 0, is freed,
  // and frame 1 is the only candidate.
  const DpbPicture picture = decode(dpb, sps, p(2));
  EXPECT_EQ(picture.target, 0u);
  EXPECT_EQ(picture.candidates, (std::vector<RefCandidate>{{1, 1, 2}}));
}

TEST(VaDecoderDpb, ActiveCountCutsTheList) {
  const std::vector<RefCandidate> candidates{{0, 1, 2}, {1, 2, 4}, {2, 3, 6}};
  const SliceHeader slice = p(4);
  auto list = ref_pic_list0(candidates, slice, 4);
  ASSERT_TRUE(list);
  // Without an override one entry is active, the highest picture number, frame 3; an IDR slice
  // gets an empty list.
  EXPECT_EQ(frame_nums(*list), std::vector<std::uint32_t>{3});
  EXPECT_TRUE(ref_pic_list0(candidates, idr(), 4)->empty());
}

TEST(VaDecoderDpb, ListModifications) {
  // Frames 1, 2 and 3 in slots 0..2; the current picture is frame 4; MaxFrameNum 16.
  const std::vector<RefCandidate> candidates{{0, 1, 2}, {1, 2, 4}, {2, 3, 6}};
  struct Case {
    const char* name;
    std::vector<RefPicListModification> modifications;
    std::vector<std::uint32_t> expected;
  };
  // Each modification places a picture at the next index and drops a later copy of it from the
  // default order. For example, 4 - (2 + 1) = 1 moves frame 1 ahead of 3 and 2.
  const std::vector<Case> cases{
      {"none", {}, {3, 2, 1}},
      {"oldest first", {{0, 2}}, {1, 3, 2}},
      {"two moves", {{0, 2}, {1, 1}}, {1, 3, 2}},
      {"across the wrap", {{1, 14}}, {3, 2, 1}},  // 4 + 15 = 19 mod 16 = 3
      // A picture already placed is inserted again: a duplicate with its own weight.
      {"duplicate", {{0, 0}, {1, 15}}, {3, 3, 2}},
      {"duplicate later", {{0, 2}, {1, 1}, {0, 1}}, {1, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceHeader slice = p(4);
    slice.num_ref_idx_l0_active_minus1 = 2;
    slice.ref_pic_list_modification_l0 = c.modifications;
    auto list = ref_pic_list0(candidates, slice, 4);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(frame_nums(*list), c.expected);
  }
}

TEST(VaDecoderDpb, ListModificationRefusals) {
  const std::vector<RefCandidate> candidates{{0, 1, 2}, {1, 2, 4}};
  SliceHeader missing = p(4);
  missing.ref_pic_list_modification_l0 = {{0, 0}};  // frame 3 is in no slot
  EXPECT_EQ(ref_pic_list0(candidates, missing, 4).error().text(), "bitstream: reference list names a missing picture");
  SliceHeader long_term = p(4);
  // Idc 2 refers to a long-term picture, which this bookkeeping refuses.
  long_term.ref_pic_list_modification_l0 = {{2, 0}};
  EXPECT_EQ(ref_pic_list0(candidates, long_term, 4).error().text(),
            "bitstream: long-term reference lists are not supported");
}

TEST(VaDecoderDpb, Refusals) {
  SliceHeader b = p(1);
  b.slice_type = slice_type_b;
  SliceHeader long_term_idr = idr();
  long_term_idr.long_term_reference_flag = true;
  SliceHeader mmco2 = p(1);
  // MMCO 2 comes after an MMCO 1, and the refusal still leaves the slots as they were.
  mmco2.mmco = std::vector<Mmco>{Mmco{1, 0, 0, 0, 0}, Mmco{2, 0, 1, 0, 0}};
  struct Case {
    SliceHeader slice;
    std::uint8_t poc_type;
    const char* text;
  };
  const std::vector<Case> cases{
      {b, 2, "bitstream: B slices are not supported"},
      {long_term_idr, 2, "bitstream: long-term reference marking is not supported"},
      {mmco2, 2, "bitstream: long-term reference marking is not supported"},
      {p(1), 1, "bitstream: pic_order_cnt_type 1 is not supported"},
  };
  for (const Case& c : cases) {
    const Sps sps = test_sps(1, c.poc_type);
    DpbState dpb = new_dpb_state(sps);
    dpb.slots[0] = DpbSlot{1, 0, 0};
    const DpbState before = dpb;
    auto picture = begin_dpb_picture(dpb, sps, c.slice);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text(), c.text);
    EXPECT_EQ(dpb.slots, before.slots);
  }
}

}  // namespace
}  // namespace ovrin::va
