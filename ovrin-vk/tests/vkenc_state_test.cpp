/*
 * Drives the encoder's per-picture bookkeeping the way a submission does: plan_vk_picture picks
 * the slots, counters and rate for a picture, and commit_vk_picture applies that plan to the
 * state. The tests cover slot alternation, a forced IDR, frame_num wrap, a plan that is never
 * committed, rate programming, feedback checks, access-unit assembly, session sizes and SPS
 * cropping. A plan alone already changes some of the state, which the lost-submission test pins
 * down.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ovrin-vk/vkenc_state.hpp"

namespace ovrin::vk {
namespace {

sw::EncoderConfig config_of(std::uint32_t width, std::uint32_t height) {
  return {width, height, 8'000'000, 60, 100};
}

// Plans and commits one picture, as a successful submission does.
VkPicturePlan encode(VkEncodeState& state, bool force = false) {
  VkPicturePlan plan = plan_vk_picture(state, force);
  commit_vk_picture(state, plan);
  return plan;
}

TEST(VkEncodeState, PicturesAlternateSlotsAndReferTheOneBefore) {
  VkEncodeState state = initial_vk_state(config_of(1920, 1080));
  const VkPicturePlan first = encode(state);
  EXPECT_TRUE(first.idr);
  EXPECT_EQ(first.idr_pic_id, 0);
  EXPECT_EQ(first.frame_num, 0u);
  EXPECT_EQ(first.pic_order_cnt, 0);
  EXPECT_EQ(first.setup_slot, 0u);
  EXPECT_FALSE(first.reference_slot);

  struct Expected {
    std::uint32_t setup, reference, frame_num;
  };
  // After the IDR in slot 0, each P picture sets up the slot the previous picture did not use and
  // refers to that previous one. For example, the third picture sets up slot 0, refers to slot 1
  // and has frame_num 2, with reference frame_num 1.
  for (const Expected& want : std::vector<Expected>{{1, 0, 1}, {0, 1, 2}, {1, 0, 3}}) {
    const VkPicturePlan plan = encode(state);
    EXPECT_FALSE(plan.idr);
    EXPECT_EQ(plan.setup_slot, want.setup);
    ASSERT_TRUE(plan.reference_slot);
    EXPECT_EQ(*plan.reference_slot, want.reference);
    EXPECT_EQ(plan.frame_num, want.frame_num);
    EXPECT_EQ(plan.pic_order_cnt, static_cast<std::int32_t>(want.frame_num));
    EXPECT_EQ(plan.reference.frame_num, want.frame_num - 1);
  }
  // Slot 0 last held the third picture, a P, which replaced the IDR.
  EXPECT_EQ(state.slots[0].kind, DpbKind::P);
}

TEST(VkEncodeState, ForcedIdrRaisesIdrPicIdAndRestartsCounters) {
  VkEncodeState state = initial_vk_state(config_of(1280, 720));
  for (int i = 0; i < 10; ++i) (void)encode(state);
  // Ten P pictures later, the forced IDR raises idr_pic_id from 0 to 1 and starts over at slot 0
  // with frame_num and picture order count 0.
  const VkPicturePlan idr = encode(state, true);
  EXPECT_TRUE(idr.idr);
  EXPECT_EQ(idr.idr_pic_id, 1);
  EXPECT_EQ(idr.frame_num, 0u);
  EXPECT_EQ(idr.pic_order_cnt, 0);
  EXPECT_EQ(idr.setup_slot, 0u);
  const VkPicturePlan next = encode(state);
  EXPECT_FALSE(next.idr);
  EXPECT_EQ(next.reference.kind, DpbKind::Idr);
}

TEST(VkEncodeState, FrameNumWrapsAfter65536Pictures) {
  VkEncodeState state = initial_vk_state(config_of(640, 360));
  // Pictures 0 through 65535 use frame_num 0 through 65535. The next picture wraps frame_num to 0
  // without an IDR, while pic_order_cnt keeps counting to 65536.
  for (int i = 0; i < 65536; ++i) (void)encode(state);
  const VkPicturePlan plan = encode(state);
  EXPECT_FALSE(plan.idr);
  EXPECT_EQ(plan.frame_num, 0u);
  EXPECT_EQ(plan.pic_order_cnt, 65536);
}

TEST(VkEncodeState, FailedSubmissionKeepsTheIdrRestartAndTheTakenRate) {
  VkEncodeState state = initial_vk_state(config_of(640, 360));
  (void)encode(state);
  (void)encode(state);
  request_vk_rate(state, 4'000'000, 30, 50);
  // Planning alone already drops the reference and moves the pending rate into current_rate,
  // though the slots are left as they were. The retry is therefore an IDR again, and it takes
  // idr_pic_id 2 so that it differs from the lost one.
  const VkPicturePlan lost = plan_vk_picture(state, true);  // never committed
  EXPECT_EQ(lost.idr_pic_id, 1);
  EXPECT_FALSE(state.reference_valid);
  EXPECT_FALSE(state.pending_rate);
  EXPECT_EQ(state.current_rate, (VkRate{4'000'000, 30, 50}));
  EXPECT_EQ(state.slots[1].kind, DpbKind::P);  // slots untouched
  const VkPicturePlan retry = encode(state);
  EXPECT_TRUE(retry.idr);
  EXPECT_EQ(retry.idr_pic_id, 2);  // consecutive IDRs differ
}

TEST(VkEncodeState, RateIsProgrammedFirstWithResetThenOnlyOnChange) {
  // Rate values of 0 and 5 are raised to 1 and 20. The first picture programs the rate with a
  // reset and has no earlier rate to begin at.
  VkEncodeState state = initial_vk_state({640, 360, 2'000'000, 0, 5});
  const VkPicturePlan first = encode(state);
  EXPECT_FALSE(first.begin_rate);
  ASSERT_TRUE(first.program_rate);
  EXPECT_EQ(*first.program_rate, (VkRate{2'000'000, 1, 20}));  // raised to the minimums
  EXPECT_TRUE(first.reset);
  EXPECT_FALSE(first.rate_changed);

  EXPECT_FALSE(encode(state).program_rate);

  // Two equal requests count as one. The next picture begins coding at the old rate, programs the
  // new rate without a reset, and updates config.bitrate.
  request_vk_rate(state, 3'000'000, 1, 20);
  request_vk_rate(state, 3'000'000, 1, 20);  // the same again adds nothing
  const VkPicturePlan changed = encode(state);
  EXPECT_EQ(changed.begin_rate, (VkRate{2'000'000, 1, 20}));  // coding begins at the old rate
  EXPECT_EQ(changed.program_rate, (VkRate{3'000'000, 1, 20}));
  EXPECT_FALSE(changed.reset);
  EXPECT_TRUE(changed.rate_changed);
  EXPECT_EQ(state.config.bitrate, 3'000'000u);

  request_vk_rate(state, 3'000'000, 1, 20);  // what is programmed already
  EXPECT_FALSE(state.pending_rate);
}

TEST(VkEncodeState, BadFeedbackLosesTheReference) {
  struct Case {
    std::uint32_t offset, bytes;
    std::int32_t status;
    const char* error;
  };
  // Only status 1 with the written range inside the 4096-byte buffer passes; 4096 bytes at offset
  // 0 still fits. Offset 4000 plus 100 bytes gives 4100, which overflows. After any failure the
  // next plan is an IDR.
  const Case cases[] = {
      {0, 100, 1, nullptr},
      {0, 4096, 1, nullptr},
      {0, 100, -1000299000, "unsupported: vulkan video encode failed with status -1000299000"},
      {0, 100, 0, "unsupported: vulkan video encode failed with status 0"},
      {4000, 100, 1, "unsupported: encoded 100 bytes at 4000 overflow the 4096 byte bitstream buffer"},
  };
  for (const Case& c : cases) {
    VkEncodeState state = initial_vk_state(config_of(640, 360));
    (void)encode(state);
    auto checked = check_vk_feedback(state, c.offset, c.bytes, c.status, 4096);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.bytes;
      EXPECT_FALSE(plan_vk_picture(state, false).idr);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      EXPECT_TRUE(plan_vk_picture(state, false).idr) << c.error;
    }
  }
}

TEST(VkEncodeState, AccessUnits) {
  const std::vector<std::uint8_t> sets = {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68};
  const std::vector<std::uint8_t> bare = {0x65, 0x88};
  const std::vector<std::uint8_t> short_code = {0, 0, 1, 0x41};
  // For an IDR, the parameter sets come first and a 4-byte start code is put before the bare NAL.
  // A payload that already begins with a 3-byte start code is returned unchanged.
  EXPECT_EQ(vk_access_unit(true, sets, bare),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(vk_access_unit(false, sets, short_code), short_code);
  EXPECT_FALSE(starts_with_start_code(std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_FALSE(starts_with_start_code(std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
}

TEST(VkEncodeState, SessionSizes) {
  // 1080 rounds up to 1088, that is 68 macroblock rows of 16, which exceeds a 1080 maximum.
  EXPECT_EQ(vk_coded_extent(1920, 1080, {4096, 4096})->height, 1088u);
  EXPECT_EQ(vk_coded_extent(1920, 1080, {1920, 1080}).error().message(),
            "unsupported: 1920x1088 exceeds the encoder maximum 1920x1080");
  // Two bytes per pixel, rounded up to 4096: 1920x1088x2 is 4,177,920. A 64x64 picture gets 1 MiB,
  // or 3 MiB when that is the second argument.
  EXPECT_EQ(vk_bitstream_size({1920, 1088}, 1), 4'177'920u);
  EXPECT_EQ(vk_bitstream_size({1920, 1080}, 1), 4'149'248u);  // 4147200 up to 4096
  EXPECT_EQ(vk_bitstream_size({64, 64}, 65536), 1u << 20);
  EXPECT_EQ(vk_bitstream_size({64, 64}, 3u << 20), 3u << 20);
}

TEST(VkEncodeState, ParameterSetsCropOnlyWhatIsNotWholeMacroblocks) {
  const VkParameterSets full_hd = vk_parameter_sets(1920, 1080);
  EXPECT_EQ(full_hd.sps.level_idc, STD_VIDEO_H264_LEVEL_IDC_5_2);
  EXPECT_EQ(static_cast<int>(STD_VIDEO_H264_LEVEL_IDC_5_2), 15);
  EXPECT_EQ(full_hd.sps.profile_idc, STD_VIDEO_H264_PROFILE_IDC_HIGH);
  EXPECT_EQ(full_hd.sps.flags.frame_cropping_flag, 1u);
  // 68 macroblock rows hold 1088 lines, and 8 extra lines are cropped; the offset counts two-line
  // units, so it is 4. The width of 1920 is exactly 120 macroblocks, and 720 is exactly 45 rows,
  // so neither needs cropping.
  EXPECT_EQ(full_hd.sps.frame_crop_bottom_offset, 4u);
  EXPECT_EQ(full_hd.sps.frame_crop_right_offset, 0u);
  EXPECT_EQ(full_hd.sps.pic_width_in_mbs_minus1, 119u);
  EXPECT_EQ(full_hd.sps.pic_height_in_map_units_minus1, 67u);
  EXPECT_EQ(full_hd.pps.flags.entropy_coding_mode_flag, 1u);
  const VkParameterSets hd = vk_parameter_sets(1280, 720);
  EXPECT_EQ(hd.sps.flags.frame_cropping_flag, 0u);
  EXPECT_EQ(hd.sps.frame_crop_bottom_offset, 0u);
}

}  // namespace
}  // namespace ovrin::vk
