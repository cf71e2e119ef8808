/*
 * Checks device and queue selection as pure functions over hand-made DeviceRecord values, with no
 * Vulkan call involved. `gpu()` is a passing baseline, and each test weakens or extends a copy of
 * it. The tests cover picking compute and encode families, filtering devices by DRM node, the
 * encoder switch, queue requests, features and the extension list.
 */
#include "ovrin-vk/selection.hpp"

#include <gtest/gtest.h>

namespace ovrin::vk {
namespace {

constexpr VkQueueFlags graphics =
    VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
constexpr VkQueueFlags compute_only = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
constexpr VkQueueFlags encode = VK_QUEUE_VIDEO_ENCODE_BIT_KHR;
constexpr VkVideoCodecOperationFlagsKHR h264 = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;

// A 1.3 GPU with dmabuf import, a graphics family and a compute-only family.
DeviceRecord gpu() {
  DeviceRecord device;
  device.api_version = VK_API_VERSION_1_3;
  device.extensions = {"VK_KHR_external_memory_fd", "VK_EXT_external_memory_dma_buf",
                       "VK_EXT_image_drm_format_modifier", "VK_EXT_physical_device_drm"};
  // Each family is given as its flags, a queue count and its video codec operations.
  device.families = {{graphics, 1, 0}, {compute_only, 4, 0}};
  device.render_node = NodeNumber{226, 128};
  device.primary_node = NodeNumber{226, 0};
  return device;
}

DeviceRecord with_encoder(DeviceRecord device, std::uint32_t queues) {
  for (auto name : video_encode_extensions) device.extensions.emplace_back(name);
  // The encode family is appended after the two from `gpu()`, so it sits at index 2.
  device.families.push_back({encode, queues, h264});
  return device;
}

// The rules bundle the required dmabuf extensions, an optional node filter and whether encoding is
// allowed.
SelectionRules rules(std::optional<NodeNumber> filter = std::nullopt, bool encode_on = true) {
  return SelectionRules{dmabuf_extensions, filter, encode_on};
}

TEST(VkSelection, ComputeFamilyPrefersComputeOnly) {
  const std::vector<QueueFamilyRecord> later = {
      {graphics, 1, 0}, {VK_QUEUE_TRANSFER_BIT, 1, 0}, {compute_only, 2, 0}};
  // The compute-only family at index 2 wins over the graphics family at 0. Graphics is used only
  // when it is the sole compute family, and a transfer-only list gives nothing.
  EXPECT_EQ(find_compute_family(later), 2u);
  const std::vector<QueueFamilyRecord> only_graphics = {{VK_QUEUE_TRANSFER_BIT, 1, 0},
                                                        {graphics, 1, 0}};
  EXPECT_EQ(find_compute_family(only_graphics), 1u);
  const std::vector<QueueFamilyRecord> none = {{VK_QUEUE_TRANSFER_BIT, 1, 0}};
  EXPECT_EQ(find_compute_family(none), std::nullopt);
}

TEST(VkSelection, EncodeFamilyNeedsH264) {
  const std::vector<QueueFamilyRecord> families = {
      {graphics, 1, 0},
      {encode, 1, VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR},
      {encode, 2, h264}};
  // The family at index 1 has the encode flag but offers only H.264 decoding, so it is passed
  // over.
  EXPECT_EQ(find_encode_family(families), 2u);
  // The reverse case: H.264 encode operations on a family without the encode flag are not enough
  // either.
  EXPECT_EQ(find_encode_family(std::vector<QueueFamilyRecord>{{graphics, 1, h264}}), std::nullopt);
}

TEST(VkSelection, SkipsDevicesThatFailATest) {
  DeviceRecord old_api = gpu();
  old_api.api_version = VK_API_VERSION_1_2;
  DeviceRecord no_modifiers = gpu();
  // Erasing the element at position 2 removes VK_EXT_image_drm_format_modifier.
  no_modifiers.extensions.erase(no_modifiers.extensions.begin() + 2);
  DeviceRecord no_compute = gpu();
  no_compute.families = {{VK_QUEUE_TRANSFER_BIT, 1, 0}};
  const std::vector<DeviceRecord> devices = {old_api, no_modifiers, no_compute, gpu()};
  const auto choice = select_device(devices, rules());
  ASSERT_TRUE(choice);
  // Only the unmodified device at index 3 passes. Its compute family is the compute-only one at
  // index 1.
  EXPECT_EQ(choice->index, 3u);
  EXPECT_EQ(choice->compute_family, 1u);
  EXPECT_FALSE(
      select_device(std::vector<DeviceRecord>{old_api, no_modifiers, no_compute}, rules()));
}

TEST(VkSelection, NodeFilterMatchesRenderOrPrimaryNumbers) {
  DeviceRecord other = gpu();
  other.render_node = NodeNumber{226, 129};
  other.primary_node = NodeNumber{226, 1};
  DeviceRecord unfilled = gpu();  // the driver left the DRM record empty
  unfilled.render_node.reset();
  unfilled.primary_node.reset();
  const std::vector<DeviceRecord> devices = {unfilled, other, gpu()};
  // The node filter matches either the render or the primary number. The unfilled device matches
  // neither, so both 226:128 and 226:0 pick index 2.
  EXPECT_EQ(select_device(devices, rules(NodeNumber{226, 128}))->index, 2u);
  EXPECT_EQ(select_device(devices, rules(NodeNumber{226, 0}))->index, 2u);
  EXPECT_EQ(select_device(devices, rules(NodeNumber{226, 1}))->index, 1u);
  EXPECT_FALSE(select_device(devices, rules(NodeNumber{226, 200})));
  // Without a filter (an unreadable node) the first suitable device is taken.
  EXPECT_EQ(select_device(devices, rules())->index, 0u);
}

TEST(VkSelection, EncoderCandidateNeedsExtensionsFamilyAndPermission) {
  const std::vector<DeviceRecord> encoder = {with_encoder(gpu(), 1)};
  const auto on = select_device(encoder, rules());
  EXPECT_TRUE(on->encode_candidate);
  EXPECT_EQ(on->encode_family, 2u);
  // The encoder is refused here even though the hardware qualifies, because the rules do not allow
  // encoding.
  EXPECT_FALSE(select_device(encoder, rules(std::nullopt, false))->encode_candidate);

  DeviceRecord missing_extension = with_encoder(gpu(), 1);
  // Dropping the last extension removes one of the video encode extensions, which is enough to
  // lose the candidate.
  missing_extension.extensions.pop_back();
  EXPECT_FALSE(select_device(std::vector{missing_extension}, rules())->encode_candidate);
  EXPECT_FALSE(select_device(std::vector{gpu()}, rules())->encode_candidate);
}

TEST(VkSelection, OnlyZeroTurnsTheEncoderOff) {
  EXPECT_FALSE(encode_allowed("0"));
  // Only the exact string "0" turns encoding off; an unset value, passed as null, leaves it on.
  for (const char* value : {"00", "false", "", "1", "off"})
    EXPECT_TRUE(encode_allowed(value)) << value;
  EXPECT_TRUE(encode_allowed(nullptr));
}

TEST(VkSelection, QueueRequests) {
  EXPECT_EQ(encode_queue_count(1), 1u);
  EXPECT_EQ(encode_queue_count(4), 2u);
  EXPECT_EQ(queue_requests(1, std::nullopt), (std::vector<QueueRequest>{{1, 1}}));
  // When the encode family is the compute family, the two requests merge into one: family 1 with 2
  // queues, not 3.
  EXPECT_EQ(queue_requests(1, EncodeQueues{2, 2}), (std::vector<QueueRequest>{{1, 1}, {2, 2}}));
  EXPECT_EQ(queue_requests(1, EncodeQueues{1, 2}), (std::vector<QueueRequest>{{1, 2}}));
}

TEST(VkSelection, RobustImageAccessOnlyWhenOffered) {
  DeviceRecord device = gpu();
  EXPECT_FALSE(device_features(device).robust_image_access);
  EXPECT_TRUE(device_features(device).synchronization2);
  // Synchronization2 and timeline semaphores are requested even for this baseline record, while
  // robust image access follows the record's flag.
  EXPECT_TRUE(device_features(device).timeline_semaphore);
  device.robust_image_access = true;
  EXPECT_TRUE(device_features(device).robust_image_access);
}

TEST(VkSelection, ForeignFamilyAndExtensionList) {
  DeviceRecord device = gpu();
  // Without VK_EXT_queue_family_foreign, ownership transfers use VK_QUEUE_FAMILY_EXTERNAL.
  EXPECT_EQ(foreign_family(device), VK_QUEUE_FAMILY_EXTERNAL);
  auto names = device_extensions(device, dmabuf_extensions, false);
  EXPECT_EQ(names.size(), 3u);
  device.extensions.emplace_back("VK_EXT_queue_family_foreign");
  EXPECT_EQ(foreign_family(device), VK_QUEUE_FAMILY_FOREIGN_EXT);
  names = device_extensions(device, dmabuf_extensions, true);
  // The list has the three dmabuf names, then the foreign-family extension at index 3, then the
  // video encode extensions, ending with the H.264 one.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_STREQ(names[3], "VK_EXT_queue_family_foreign");
  EXPECT_STREQ(names[6], "VK_KHR_video_encode_h264");
}

}  // namespace
}  // namespace ovrin::vk
