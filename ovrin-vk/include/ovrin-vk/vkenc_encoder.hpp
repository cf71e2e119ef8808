#pragma once
// One stream's Vulkan Video H.264 encoder: a video session on an encode queue of the GPU
// context, a source image the encode pipeline copies each picture into, two DPB images,
// and a mapped bitstream buffer. Pictures are IDR or P with one reference, at constant
// bitrate, with the driver's parameter sets in front of every IDR.

#include <cstdint>
#include <memory>
#include <optional>
#include <ovrin-sw/encoder_config.hpp>
#include <vector>

#include "ovrin-vk/context.hpp"
#include "ovrin-vk/error.hpp"
#include "ovrin-vk/image.hpp"
#include "ovrin-vk/vkenc.hpp"
#include "ovrin-vk/vkenc_state.hpp"

namespace ovrin::vk {

struct PendingVkEncode {
  bool keyframe = false;
};

struct VkAccessUnit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

class VkVideoEncoder {
 public:
  VkVideoEncoder(VkVideoEncoder&& other) noexcept;
  VkVideoEncoder& operator=(VkVideoEncoder&&) = delete;
  VkVideoEncoder(const VkVideoEncoder&) = delete;
  // Waits for the last encode without a time limit (a lost device is logged), then
  // destroys its objects.
  ~VkVideoEncoder();

  [[nodiscard]] GpuImage& source_image() { return source_; }
  [[nodiscard]] VkEncodeState& state() { return state_; }
  [[nodiscard]] const VkEncodeState& state() const { return state_; }

 private:
  friend Result<VkVideoEncoder> new_vk_video_encoder(SharedGpuContext context,
                                                     const sw::EncoderConfig& config,
                                                     std::uint32_t stream_index);
  friend Result<PendingVkEncode> submit_vk_encode(VkVideoEncoder& encoder, bool force_keyframe);
  friend Result<VkAccessUnit> read_vk_encode(VkVideoEncoder& encoder, PendingVkEncode pending);

  VkVideoEncoder(SharedGpuContext context, const VkEncoderProbe& probe);
  Result<void> create(std::uint32_t stream_index);
  Result<void> bind_session_memory();
  Result<void> create_parameters();
  Result<void> fetch_parameter_sets();
  Result<void> record(VkCommandBuffer command_buffer, const VkPicturePlan& plan);
  void release() noexcept;

  SharedGpuContext context_;
  std::unique_ptr<EncodeProfile> profile_;  // on the heap: its chain points into itself
  VkVideoProfileListInfoKHR profile_list_{};
  VkEncodeState state_;
  VkExtent2D coded_{};
  GpuImage source_;
  std::vector<GpuImage> dpb_;
  std::optional<HostBuffer> bitstream_;
  std::uint64_t bitstream_size_ = 0;
  std::vector<std::uint8_t> parameter_sets_;
  VkVideoSessionKHR session_ = VK_NULL_HANDLE;
  VkVideoSessionParametersKHR parameters_ = VK_NULL_HANDLE;
  std::vector<VkDeviceMemory> session_memory_;
  VkQueryPool query_pool_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
};

// `Unsupported` "no Vulkan Video H.264 encoder" on a context without one; the coded size
// (sides rounded up to 16) must fit the probe's maximum.
[[nodiscard]] Result<VkVideoEncoder> new_vk_video_encoder(SharedGpuContext context,
                                                          const sw::EncoderConfig& config,
                                                          std::uint32_t stream_index);
// Encodes the picture already in the source image; one encode in flight at a time.
[[nodiscard]] Result<PendingVkEncode> submit_vk_encode(VkVideoEncoder& encoder, bool force_keyframe);
[[nodiscard]] Result<VkAccessUnit> read_vk_encode(VkVideoEncoder& encoder, PendingVkEncode pending);

}  // namespace ovrin::vk
