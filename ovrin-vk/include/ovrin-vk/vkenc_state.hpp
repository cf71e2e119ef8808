#pragma once
// What the Vulkan Video encoder decides per picture, apart from what it records: IDR or
// P, which DPB slot is written and which is referred to, the counters, when the rate is
// programmed, and what a finished encode's feedback means. The encoder records what a
// plan says and commits the plan once its submission went through.

#include <array>
#include <cstdint>
#include <optional>
#include <ovrin-sw/encoder_config.hpp>
#include <span>
#include <vector>

#include "ovrin-vk/error.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

struct VkRate {
  std::uint32_t bitrate = 0;
  std::uint32_t framerate = 0;
  std::uint32_t vbv_ms = 0;

  friend bool operator==(const VkRate&, const VkRate&) = default;
};

enum class DpbKind : std::uint8_t { Empty, Idr, P };

struct DpbSlot {
  DpbKind kind = DpbKind::Empty;
  std::uint32_t frame_num = 0;
  std::int32_t pic_order_cnt = 0;

  friend bool operator==(const DpbSlot&, const DpbSlot&) = default;
};

struct VkEncodeState {
  bool reference_valid = false;
  std::uint32_t reference_slot = 0;
  std::array<DpbSlot, 2> slots{};
  std::uint16_t frame_num = 0;
  std::uint16_t idr_pic_id = 0;
  std::uint32_t pic_order_cnt = 0;
  std::optional<VkRate> current_rate;
  std::optional<VkRate> pending_rate;
  sw::EncoderConfig config;
};

// Framerate raised to at least 1 and the VBV window to at least 20 ms.
[[nodiscard]] VkEncodeState initial_vk_state(const sw::EncoderConfig& config);

struct VkPicturePlan {
  bool idr = false;
  std::uint16_t idr_pic_id = 0;
  std::uint32_t frame_num = 0;
  std::int32_t pic_order_cnt = 0;
  std::uint32_t setup_slot = 0;
  // A P picture's reference: its slot index and what the slot holds.
  std::optional<std::uint32_t> reference_slot;
  DpbSlot reference{};
  // The rate the session runs with when coding begins; absent before the first encode.
  std::optional<VkRate> begin_rate;
  // The rate to program with a control command; `reset` on the first one.
  std::optional<VkRate> program_rate;
  bool reset = false;
  // A change of a rate already programmed, worth an info line.
  bool rate_changed = false;
};

// Takes the decisions of one encode and makes the changes that stand even when the
// recording or the submission then fails: an IDR's restart and lost reference, the taken
// pending rate, the newly programmed rate.
[[nodiscard]] VkPicturePlan plan_vk_picture(VkEncodeState& state, bool force_keyframe);
// After a successful submission: the setup slot holds the picture, it becomes the
// reference, and the counters advance.
void commit_vk_picture(VkEncodeState& state, const VkPicturePlan& plan);

// The encode pipeline's rate request: (bitrate, max(framerate, 1), max(vbv_ms, 20)),
// left out when it is pending already, or, with nothing pending, programmed already.
void request_vk_rate(VkEncodeState& state, std::uint32_t bitrate, std::uint32_t framerate,
                     std::uint32_t vbv_ms);

// A finished encode's feedback; a bad status or a result outside the buffer loses the
// reference, so the next picture is an IDR.
[[nodiscard]] Result<void> check_vk_feedback(VkEncodeState& state, std::uint32_t offset,
                                             std::uint32_t bytes, std::int32_t status,
                                             std::uint64_t buffer_size);

// Parameter sets in front of a keyframe, a start code in front of slice data without one.
[[nodiscard]] std::vector<std::uint8_t> vk_access_unit(bool keyframe,
                                                       std::span<const std::uint8_t> parameter_sets,
                                                       std::span<const std::uint8_t> coded);
[[nodiscard]] bool starts_with_start_code(std::span<const std::uint8_t> bytes);

// ---- session set-up ----

[[nodiscard]] constexpr std::uint32_t coded_side(std::uint32_t side) { return (side + 15) / 16 * 16; }
// `Unsupported` "{}x{} exceeds the encoder maximum {}x{}" past the probe's maximum.
[[nodiscard]] Result<VkExtent2D> vk_coded_extent(std::uint32_t width, std::uint32_t height,
                                                 VkExtent2D maximum);
// max(width x height x 2 in 32 bits, 1 MiB) rounded up to max(alignment, 4096).
[[nodiscard]] std::uint64_t vk_bitstream_size(VkExtent2D coded, std::uint64_t alignment);

// The one SPS (id 0) and PPS (id 0) of a session: High profile, level 5.2, CABAC, one
// reference frame, cropping to the picture when it is not whole macroblocks.
struct VkParameterSets {
  StdVideoH264SequenceParameterSet sps{};
  StdVideoH264PictureParameterSet pps{};
};
[[nodiscard]] VkParameterSets vk_parameter_sets(std::uint32_t width, std::uint32_t height);

}  // namespace ovrin::vk
