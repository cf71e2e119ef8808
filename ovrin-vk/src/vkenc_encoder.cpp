/*
 * Runs H.264 encodes of one stream on a Vulkan Video session. new_vk_video_encoder builds a
 * VkVideoEncoder and calls create, which makes the session, an NV12 source image, two DPB images,
 * a host bitstream buffer, session memory, SPS/PPS parameters, a feedback query pool, one command
 * buffer and a fence. Each frame goes through submit_vk_encode, which plans the picture from the
 * VkEncodeState, waits for the previous encode, records with record and submits. read_vk_encode
 * then waits on the same fence, checks the feedback query and turns the coded bytes into an access
 * unit. There is one command buffer, one query and one bitstream buffer, so an encode must be read
 * before the next submit overwrites them.
 */
#include "ovrin-vk/vkenc_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ovrin-log/log.hpp>
#include <utility>

#include "log_targets.hpp"

namespace ovrin::vk {
namespace {

using ovrin::log::kv;

constexpr std::uint64_t NO_TIMEOUT = std::numeric_limits<std::uint64_t>::max();
// There are two DPB images: each picture is written into one while the other holds its reference.
constexpr std::uint32_t DPB_SLOTS = 2;
// This is the largest 32-bit value, used for both the GOP length and the IDR period. IDRs come
// only from plan_vk_picture, when a keyframe is forced or the reference is lost.
constexpr std::uint32_t UNBOUNDED_GOP = 4294967295U;

// Wraps a failed VkResult as an unsupported Error that names the step, for calls that are not
// routed through check.
tl::unexpected<Error> video_failure(const char* step, VkResult result) {
  return tl::unexpected(
      Error::unsupported(fmt::format("vulkan video: {}: {}", step, result_text(result))));
}

StdVideoH264PictureType picture_type(DpbKind kind) {
  return kind == DpbKind::Idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
}

// The rate-control chain of one rate; it points into itself, so it lives where it is built.
struct RateControl {
  // Builds the chain info to h264, and info.pLayers to layer to h264_layer. The mode is CBR with
  // maxBitrate equal to the average bitrate, and whole frame rates over a denominator of 1.
  explicit RateControl(const VkRate& rate) {
    h264_layer.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR;
    layer.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR;
    layer.pNext = &h264_layer;
    layer.averageBitrate = rate.bitrate;
    layer.maxBitrate = rate.bitrate;
    layer.frameRateNumerator = rate.framerate;
    layer.frameRateDenominator = 1;
    h264.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR;
    h264.flags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                 VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR;
    h264.gopFrameCount = UNBOUNDED_GOP;
    h264.idrPeriod = UNBOUNDED_GOP;
    h264.consecutiveBFrameCount = 0;
    h264.temporalLayerCount = 1;
    info.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR;
    info.pNext = &h264;
    info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
    info.layerCount = 1;
    info.pLayers = &layer;
    info.virtualBufferSizeInMs = rate.vbv_ms;
    // The virtual buffer starts half full. For example, vbv_ms 400 gives 200 ms of initial
    // fullness.
    info.initialVirtualBufferSizeInMs = rate.vbv_ms / 2;
  }
  // A copy would keep pointers aimed at the source object, so copying is forbidden and record
  // builds each instance where it is used.
  RateControl(const RateControl&) = delete;
  RateControl& operator=(const RateControl&) = delete;

  VkVideoEncodeH264RateControlLayerInfoKHR h264_layer{};
  VkVideoEncodeRateControlLayerInfoKHR layer{};
  VkVideoEncodeH264RateControlInfoKHR h264{};
  VkVideoEncodeRateControlInfoKHR info{};
};

VkVideoPictureResourceInfoKHR picture_resource(const GpuImage& image, VkExtent2D coded) {
  VkVideoPictureResourceInfoKHR resource{};
  resource.sType = VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR;
  resource.codedOffset = {0, 0};
  resource.codedExtent = coded;
  resource.baseArrayLayer = 0;
  // The image's first view is bound, and the coded region is the full coded extent at offset 0.
  resource.imageViewBinding = image.views.front();
  return resource;
}

}  // namespace

// The profile lives on the heap so profile_list_.pProfiles stays valid when the encoder is moved.
// info() is called here to link its chain.
VkVideoEncoder::VkVideoEncoder(SharedGpuContext context, const VkEncoderProbe& probe)
    : context_(std::move(context)),
      profile_(std::make_unique<EncodeProfile>(probe.usage_hints)),
      source_(context_) {
  profile_list_.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR;
  profile_list_.profileCount = 1;
  profile_list_.pProfiles = &profile_->info();
}

// context_ is copied, not moved, so the moved-from encoder can still reach the device in its own
// release. There, its nulled handles, empty memory list and reset bitstream leave nothing to
// destroy.
VkVideoEncoder::VkVideoEncoder(VkVideoEncoder&& other) noexcept
    : context_(other.context_),
      profile_(std::move(other.profile_)),
      profile_list_(other.profile_list_),
      state_(other.state_),
      coded_(other.coded_),
      source_(std::move(other.source_)),
      dpb_(std::move(other.dpb_)),
      bitstream_(std::move(other.bitstream_)),
      bitstream_size_(other.bitstream_size_),
      parameter_sets_(std::move(other.parameter_sets_)),
      session_(std::exchange(other.session_, VK_NULL_HANDLE)),
      parameters_(std::exchange(other.parameters_, VK_NULL_HANDLE)),
      session_memory_(std::move(other.session_memory_)),
      query_pool_(std::exchange(other.query_pool_, VK_NULL_HANDLE)),
      command_pool_(std::exchange(other.command_pool_, VK_NULL_HANDLE)),
      command_buffer_(std::exchange(other.command_buffer_, VK_NULL_HANDLE)),
      fence_(std::exchange(other.fence_, VK_NULL_HANDLE)),
      queue_(other.queue_) {
  other.bitstream_.reset();
  other.session_memory_.clear();
}

VkVideoEncoder::~VkVideoEncoder() { release(); }

void VkVideoEncoder::release() noexcept {
  const GpuContext& gpu = *context_;
  if (fence_ != VK_NULL_HANDLE) {
    // Objects the GPU may still use are never destroyed early; a lost device has nothing
    // left running, so its objects go after the log line.
    const VkResult waited = gpu.fns.vkWaitForFences(gpu.device, 1, &fence_, VK_TRUE, NO_TIMEOUT);
    if (waited != VK_SUCCESS) {
      log_vkenc.warn("waiting for the last encode failed", kv("error", result_text(waited)));
    }
    gpu.fns.vkDestroyFence(gpu.device, fence_, nullptr);
    fence_ = VK_NULL_HANDLE;
  }
  // Destroying the pool also frees command_buffer_.
  if (command_pool_ != VK_NULL_HANDLE) gpu.fns.vkDestroyCommandPool(gpu.device, command_pool_, nullptr);
  if (query_pool_ != VK_NULL_HANDLE) gpu.fns.vkDestroyQueryPool(gpu.device, query_pool_, nullptr);
  // The video entry points come from the context's encoder part, which also made the session and
  // parameters.
  const VideoDeviceFunctions* video = gpu.video_encoder ? &gpu.video_encoder->functions : nullptr;
  // Parameters belong to the session, so they are destroyed before it. The memory bound to the
  // session is freed only after the session is gone.
  if (video != nullptr && parameters_ != VK_NULL_HANDLE) {
    video->vkDestroyVideoSessionParametersKHR(gpu.device, parameters_, nullptr);
  }
  if (video != nullptr && session_ != VK_NULL_HANDLE) {
    video->vkDestroyVideoSessionKHR(gpu.device, session_, nullptr);
  }
  for (VkDeviceMemory memory : session_memory_) gpu.fns.vkFreeMemory(gpu.device, memory, nullptr);
  command_pool_ = VK_NULL_HANDLE;
  query_pool_ = VK_NULL_HANDLE;
  parameters_ = VK_NULL_HANDLE;
  session_ = VK_NULL_HANDLE;
  session_memory_.clear();
}

Result<VkVideoEncoder> new_vk_video_encoder(SharedGpuContext context,
                                            const sw::EncoderConfig& config,
                                            std::uint32_t stream_index) {
  // The probe copy carries the extent limit, the bitstream alignment, the std header and the
  // usage-hint choice found when the device was probed.
  if (!context->video_encoder) {
    return tl::unexpected(Error::unsupported("no Vulkan Video H.264 encoder"));
  }
  const VkEncoderProbe probe = context->video_encoder->probe;
  auto coded = vk_coded_extent(config.width, config.height, probe.max_coded_extent);
  // Sizes beyond the probed maximum fail here, before any Vulkan object is made.
  if (!coded) return fail(coded);
  VkVideoEncoder encoder(std::move(context), probe);
  // state_ and coded_ must be set before create, which reads both: coded_ for the session and
  // every image, and state_.config for the SPS/PPS.
  encoder.state_ = initial_vk_state(config);
  encoder.coded_ = *coded;
  // If create fails, the local encoder's destructor releases whatever was made so far.
  if (auto ok = encoder.create(stream_index); !ok) return fail(ok);
  log_vkenc.debug("vulkan video encoder",
                  kv("coded", fmt::format("{}x{}", coded->width, coded->height)),
                  kv("bitstream", encoder.bitstream_size_),
                  kv("parameter_sets", encoder.parameter_sets_.size()));
  return encoder;
}

Result<void> VkVideoEncoder::create(std::uint32_t stream_index) {
  const GpuContext& gpu = *context_;
  const VideoEncoderPart& part = *gpu.video_encoder;
  // Streams are spread over the encode queues round-robin. For example, with 3 queues, stream 4
  // uses queue 1. The part needs at least one queue.
  queue_ = part.queues[stream_index % part.queues.size()];

  VkVideoSessionCreateInfoKHR session{};
  session.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR;
  session.queueFamilyIndex = part.family;
  session.pVideoProfile = profile_list_.pProfiles;
  session.pictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  session.maxCodedExtent = coded_;
  session.referencePictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  // Two slots with one active reference match the single-reference P pattern that the SPS declares
  // with max_num_ref_frames 1.
  session.maxDpbSlots = DPB_SLOTS;
  session.maxActiveReferencePictures = 1;
  session.pStdHeaderVersion = &part.probe.std_header;
  if (auto ok = check(part.functions.vkCreateVideoSessionKHR(gpu.device, &session, nullptr, &session_));
      !ok) {
    return ok;
  }

  // The source image gets the same usage the probe's format query checked, and the profile list
  // ties it to this session's profile.
  auto source = create_nv12_video_image(
      context_, coded_.width, coded_.height,
      VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_DST_BIT, profile_list_);
  if (!source) return fail(source);
  source_ = std::move(*source);
  for (std::uint32_t slot = 0; slot < DPB_SLOTS; ++slot) {
    auto picture = create_nv12_video_image(context_, coded_.width, coded_.height,
                                           VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR, profile_list_);
    if (!picture) return fail(picture);
    dpb_.push_back(std::move(*picture));
  }

  // This size is also each encode's dstBufferRange and the bound that check_vk_feedback tests
  // against.
  bitstream_size_ = vk_bitstream_size(coded_, part.probe.bitstream_alignment);
  auto bitstream =
      create_host_buffer(context_, bitstream_size_, VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR, &profile_list_);
  if (!bitstream) return fail(bitstream);
  bitstream_.emplace(std::move(*bitstream));

  if (auto ok = bind_session_memory(); !ok) return ok;
  if (auto ok = create_parameters(); !ok) return ok;
  // The SPS/PPS bytes are fetched once here and reused for every keyframe.
  if (auto ok = fetch_parameter_sets(); !ok) return ok;

  VkQueryPoolVideoEncodeFeedbackCreateInfoKHR feedback{};
  feedback.sType = VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR;
  // The profile struct heads the feedback info's pNext chain, so the query pool names the same
  // video profile as the session.
  feedback.pNext = profile_list_.pProfiles;
  // Offset and byte count are requested together. read_vk_encode takes them as the first two
  // result words, with the status word after them.
  feedback.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                 VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
  VkQueryPoolCreateInfo query{};
  query.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  query.pNext = &feedback;
  query.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
  query.queryCount = 1;
  if (auto ok = check(gpu.fns.vkCreateQueryPool(gpu.device, &query, nullptr, &query_pool_)); !ok) {
    return ok;
  }

  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // The pool is transient because it is reset before every encode.
  pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool.queueFamilyIndex = part.family;
  if (auto ok = check(gpu.fns.vkCreateCommandPool(gpu.device, &pool, nullptr, &command_pool_)); !ok) {
    return ok;
  }
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = command_pool_;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  if (auto ok = check(gpu.fns.vkAllocateCommandBuffers(gpu.device, &allocate, &command_buffer_)); !ok) {
    return ok;
  }
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // The fence is created signaled so the first submit_vk_encode's wait returns at once.
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  return check(gpu.fns.vkCreateFence(gpu.device, &fence, nullptr, &fence_));
}

Result<void> VkVideoEncoder::bind_session_memory() {
  const GpuContext& gpu = *context_;
  const VideoDeviceFunctions& video = gpu.video_encoder->functions;
  std::uint32_t count = 0;
  if (auto ok = check(video.vkGetVideoSessionMemoryRequirementsKHR(gpu.device, session_, &count, nullptr));
      !ok) {
    return ok;
  }
  VkVideoSessionMemoryRequirementsKHR blank{};
  blank.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR;
  // Two-call pattern: the count comes first, then the entries, trimmed to the count the second
  // call reports.
  std::vector<VkVideoSessionMemoryRequirementsKHR> requirements(count, blank);
  if (auto ok = check(video.vkGetVideoSessionMemoryRequirementsKHR(gpu.device, session_, &count,
                                                                   requirements.data()));
      !ok) {
    return ok;
  }
  requirements.resize(count);
  std::vector<VkBindVideoSessionMemoryInfoKHR> binds;
  for (const auto& requirement : requirements) {
    const VkMemoryRequirements& needs = requirement.memoryRequirements;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Device-local memory is tried first. If no type fits or that allocation fails, any type
    // allowed by memoryTypeBits is used.
    auto local = find_memory_type(gpu.memory_properties, needs.memoryTypeBits,
                                  VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (local) {
      allocate.memoryTypeIndex = *local;
      if (gpu.fns.vkAllocateMemory(gpu.device, &allocate, nullptr, &memory) != VK_SUCCESS) {
        memory = VK_NULL_HANDLE;
      }
    }
    if (memory == VK_NULL_HANDLE) {
      auto any = find_memory_type(gpu.memory_properties, needs.memoryTypeBits, 0);
      if (!any) return fail(any);
      allocate.memoryTypeIndex = *any;
      if (auto ok = check(gpu.fns.vkAllocateMemory(gpu.device, &allocate, nullptr, &memory)); !ok) {
        return ok;
      }
    }
    // Each allocation is recorded before binding, so release frees it even when a later allocation
    // or the bind fails.
    session_memory_.push_back(memory);
    VkBindVideoSessionMemoryInfoKHR bind{};
    bind.sType = VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR;
    bind.memoryBindIndex = requirement.memoryBindIndex;
    bind.memory = memory;
    // Each requirement gets its own allocation, bound from offset 0.
    bind.memoryOffset = 0;
    bind.memorySize = needs.size;
    binds.push_back(bind);
  }
  return check(video.vkBindVideoSessionMemoryKHR(gpu.device, session_,
                                                 static_cast<std::uint32_t>(binds.size()), binds.data()));
}

Result<void> VkVideoEncoder::create_parameters() {
  const GpuContext& gpu = *context_;
  // Vulkan reads the pointed-to SPS and PPS during the create call, so a local is enough.
  const VkParameterSets sets = vk_parameter_sets(state_.config.width, state_.config.height);
  VkVideoEncodeH264SessionParametersAddInfoKHR add{};
  add.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR;
  // One SPS and one PPS, both with id 0. fetch_parameter_sets and every picture refer to these
  // ids.
  add.stdSPSCount = 1;
  add.pStdSPSs = &sets.sps;
  add.stdPPSCount = 1;
  add.pStdPPSs = &sets.pps;
  VkVideoEncodeH264SessionParametersCreateInfoKHR h264{};
  h264.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR;
  h264.maxStdSPSCount = 1;
  h264.maxStdPPSCount = 1;
  h264.pParametersAddInfo = &add;
  VkVideoSessionParametersCreateInfoKHR create{};
  create.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR;
  create.pNext = &h264;
  create.videoSession = session_;
  return check(gpu.video_encoder->functions.vkCreateVideoSessionParametersKHR(gpu.device, &create, nullptr,
                                                                              &parameters_));
}

Result<void> VkVideoEncoder::fetch_parameter_sets() {
  const GpuContext& gpu = *context_;
  VkVideoEncodeH264SessionParametersGetInfoKHR h264{};
  h264.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR;
  h264.writeStdSPS = VK_TRUE;
  h264.writeStdPPS = VK_TRUE;
  h264.stdSPSId = 0;
  h264.stdPPSId = 0;
  VkVideoEncodeSessionParametersGetInfoKHR get{};
  get.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR;
  get.pNext = &h264;
  get.videoSessionParameters = parameters_;
  const auto& video = gpu.video_encoder->functions;
  std::size_t size = 0;
  // The first call asks only for the size.
  if (auto ok = check(video.vkGetEncodedVideoSessionParametersKHR(gpu.device, &get, nullptr, &size, nullptr));
      !ok) {
    return ok;
  }
  std::vector<std::uint8_t> bytes(size, 0);
  std::size_t written = size;
  if (auto ok = check(video.vkGetEncodedVideoSessionParametersKHR(gpu.device, &get, nullptr, &written,
                                                                  bytes.data()));
      !ok) {
    return ok;
  }
  // Only the bytes actually written are kept, and never more than the first size.
  bytes.resize(std::min(written, size));
  // vk_access_unit prepends these bytes unchanged to keyframes, so they must already carry Annex B
  // framing.
  if (!starts_with_start_code(bytes)) {
    return tl::unexpected(
        Error::unsupported("the driver's encoded SPS/PPS have no Annex B start code"));
  }
  parameter_sets_ = std::move(bytes);
  return {};
}

Result<PendingVkEncode> submit_vk_encode(VkVideoEncoder& encoder, bool force_keyframe) {
  const GpuContext& gpu = *encoder.context_;
  // Planning already changes state_ (IDR counters reset, the pending rate is taken). The DPB slots
  // change only in commit_vk_picture, after the submit succeeds.
  const VkPicturePlan plan = plan_vk_picture(encoder.state_, force_keyframe);
  if (plan.rate_changed) {
    log_vkenc.info("encoder rate changed", kv("bitrate", plan.program_rate->bitrate),
                   kv("framerate", plan.program_rate->framerate),
                   kv("vbv_ms", plan.program_rate->vbv_ms));
  }
  // The command buffer, query and bitstream buffer each exist once, so the previous encode must
  // finish before they are reused.
  if (auto ok = check(gpu.fns.vkWaitForFences(gpu.device, 1, &encoder.fence_, VK_TRUE, NO_TIMEOUT)); !ok) {
    return fail(ok);
  }
  if (auto ok = check(gpu.fns.vkResetCommandPool(gpu.device, encoder.command_pool_, 0)); !ok) {
    return fail(ok);
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (auto ok = check(gpu.fns.vkBeginCommandBuffer(encoder.command_buffer_, &begin)); !ok) {
    return fail(ok);
  }
  if (auto ok = encoder.record(encoder.command_buffer_, plan); !ok) return fail(ok);
  if (const VkResult ended = gpu.fns.vkEndCommandBuffer(encoder.command_buffer_); ended != VK_SUCCESS) {
    return video_failure("record the encode", ended);
  }
  // The fence is reset only after recording succeeds, so an earlier failure leaves it signaled and
  // the next wait does not hang.
  if (auto ok = check(gpu.fns.vkResetFences(gpu.device, 1, &encoder.fence_)); !ok) return fail(ok);
  VkCommandBufferSubmitInfo command{};
  command.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
  command.commandBuffer = encoder.command_buffer_;
  VkSubmitInfo2 submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &command;
  VkResult submitted = VK_SUCCESS;
  {
    // The submit lock is shared through the context, because queues can be shared by several
    // encoders and Vulkan requires queue submits to be externally synchronized.
    const std::lock_guard lock(gpu.submit_lock);
    submitted = gpu.fns.vkQueueSubmit2(encoder.queue_, 1, &submit, encoder.fence_);
  }
  if (submitted != VK_SUCCESS) return video_failure("submit the encode", submitted);
  // Committing after the submit makes the new picture the reference for the next plan.
  commit_vk_picture(encoder.state_, plan);
  // The IDR flag travels to read_vk_encode, which prepends the SPS/PPS for keyframes.
  return PendingVkEncode{plan.idr};
}

Result<void> VkVideoEncoder::record(VkCommandBuffer command_buffer, const VkPicturePlan& plan) {
  const GpuContext& gpu = *context_;
  const VideoDeviceFunctions& video = gpu.video_encoder->functions;
  // The single feedback query is reset inside the command buffer before it is begun again below.
  gpu.fns.vkCmdResetQueryPool(command_buffer, query_pool_, 0, 1);
  transition_image(source_, command_buffer, VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR);
  for (GpuImage& picture : dpb_) transition_image(picture, command_buffer, VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR);

  // The setup slot receives this picture's reconstruction. The reference slot, if there is one,
  // holds the previous picture.
  const VkVideoPictureResourceInfoKHR setup_resource = picture_resource(dpb_[plan.setup_slot], coded_);
  std::optional<VkVideoPictureResourceInfoKHR> reference_resource;
  if (plan.reference_slot) reference_resource = picture_resource(dpb_[*plan.reference_slot], coded_);

  // The setup slot's and the reference's DPB records.
  StdVideoEncodeH264ReferenceInfo setup_info{};
  setup_info.primary_pic_type = plan.idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
  setup_info.FrameNum = plan.frame_num;
  setup_info.PicOrderCnt = plan.pic_order_cnt;
  VkVideoEncodeH264DpbSlotInfoKHR setup_dpb{};
  setup_dpb.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR;
  setup_dpb.pStdReferenceInfo = &setup_info;
  StdVideoEncodeH264ReferenceInfo reference_info{};
  // For an IDR this record is filled but never linked, because no reference slot is passed.
  reference_info.primary_pic_type = picture_type(plan.reference.kind);
  reference_info.FrameNum = plan.reference.frame_num;
  reference_info.PicOrderCnt = plan.reference.pic_order_cnt;
  VkVideoEncodeH264DpbSlotInfoKHR reference_dpb{};
  reference_dpb.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR;
  reference_dpb.pStdReferenceInfo = &reference_info;

  // Coding begins with the setup slot unbound (-1) and the reference in its slot.
  std::array<VkVideoReferenceSlotInfoKHR, 2> begin_slots{};
  begin_slots[0].sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
  begin_slots[0].slotIndex = -1;
  begin_slots[0].pPictureResource = &setup_resource;
  std::uint32_t begin_count = 1;
  if (reference_resource) {
    begin_slots[1].sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
    begin_slots[1].pNext = &reference_dpb;
    begin_slots[1].slotIndex = static_cast<std::int32_t>(*plan.reference_slot);
    begin_slots[1].pPictureResource = &*reference_resource;
    begin_count = 2;
  }
  std::optional<RateControl> begin_rate;
  // begin_rate is the rate already programmed on the session, given again so the begin state
  // matches it. It is empty on the first encode.
  if (plan.begin_rate) begin_rate.emplace(*plan.begin_rate);
  VkVideoBeginCodingInfoKHR begin_coding{};
  begin_coding.sType = VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR;
  begin_coding.pNext = begin_rate ? &begin_rate->info : nullptr;
  begin_coding.videoSession = session_;
  begin_coding.videoSessionParameters = parameters_;
  begin_coding.referenceSlotCount = begin_count;
  begin_coding.pReferenceSlots = begin_slots.data();
  video.vkCmdBeginVideoCodingKHR(command_buffer, &begin_coding);

  // A first or changed rate is programmed through a control command. On the first encode, the
  // reset flag also puts the fresh session into its initial state.
  if (plan.program_rate) {
    RateControl rate(*plan.program_rate);
    VkVideoCodingControlInfoKHR control{};
    control.sType = VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR;
    control.pNext = &rate.info;
    control.flags = VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR;
    if (plan.reset) control.flags |= VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR;
    video.vkCmdControlVideoCodingKHR(command_buffer, &control);
  }

  StdVideoEncodeH264ReferenceListsInfo lists{};
  std::fill(std::begin(lists.RefPicList0), std::end(lists.RefPicList0), STD_VIDEO_H264_NO_REFERENCE_PICTURE);
  std::fill(std::begin(lists.RefPicList1), std::end(lists.RefPicList1), STD_VIDEO_H264_NO_REFERENCE_PICTURE);
  // List 0 holds only the reference's DPB slot index, and every other entry stays marked as no
  // reference.
  if (plan.reference_slot) lists.RefPicList0[0] = static_cast<std::uint8_t>(*plan.reference_slot);
  lists.num_ref_idx_l0_active_minus1 = 0;
  StdVideoEncodeH264PictureInfo picture{};
  picture.flags.IdrPicFlag = plan.idr ? 1 : 0;
  // Every picture is marked as a reference, since each P picture refers to the one just before it.
  picture.flags.is_reference = 1;
  picture.seq_parameter_set_id = 0;
  picture.pic_parameter_set_id = 0;
  picture.idr_pic_id = plan.idr_pic_id;
  picture.primary_pic_type = plan.idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
  picture.frame_num = plan.frame_num;
  picture.PicOrderCnt = plan.pic_order_cnt;
  picture.temporal_id = 0;
  picture.pRefLists = &lists;
  StdVideoEncodeH264SliceHeader slice_header{};
  slice_header.first_mb_in_slice = 0;
  slice_header.slice_type = plan.idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P;
  slice_header.slice_qp_delta = 0;
  // This CABAC init matches entropy_coding_mode_flag in the PPS.
  slice_header.cabac_init_idc = STD_VIDEO_H264_CABAC_INIT_IDC_0;
  slice_header.disable_deblocking_filter_idc = STD_VIDEO_H264_DISABLE_DEBLOCKING_FILTER_IDC_ENABLED;
  VkVideoEncodeH264NaluSliceInfoKHR slice{};
  slice.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR;
  slice.constantQp = 0;
  slice.pStdSliceHeader = &slice_header;
  VkVideoEncodeH264PictureInfoKHR h264_picture{};
  h264_picture.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR;
  h264_picture.naluSliceEntryCount = 1;
  h264_picture.pNaluSliceEntries = &slice;
  h264_picture.pStdPictureInfo = &picture;
  h264_picture.generatePrefixNalu = VK_FALSE;

  VkVideoReferenceSlotInfoKHR setup_slot{};
  setup_slot.sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
  setup_slot.pNext = &setup_dpb;
  // Unlike the begin record with -1, the encode's setup slot has its real index, which activates
  // that slot with this picture.
  setup_slot.slotIndex = static_cast<std::int32_t>(plan.setup_slot);
  setup_slot.pPictureResource = &setup_resource;

  // The query brackets only the encode, so its feedback describes this picture's bitstream.
  gpu.fns.vkCmdBeginQuery(command_buffer, query_pool_, 0, 0);
  VkVideoEncodeInfoKHR encode{};
  encode.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR;
  encode.pNext = &h264_picture;
  encode.dstBuffer = bitstream_->buffer();
  // Each encode writes from offset 0, overwriting the previous access unit.
  encode.dstBufferOffset = 0;
  encode.dstBufferRange = bitstream_size_;
  encode.srcPictureResource = picture_resource(source_, coded_);
  encode.pSetupReferenceSlot = &setup_slot;
  encode.referenceSlotCount = reference_resource ? 1 : 0;
  // This points at the same reference record that was passed to begin coding.
  encode.pReferenceSlots = reference_resource ? &begin_slots[1] : nullptr;
  video.vkCmdEncodeVideoKHR(command_buffer, &encode);
  gpu.fns.vkCmdEndQuery(command_buffer, query_pool_, 0);

  VkVideoEndCodingInfoKHR end_coding{};
  end_coding.sType = VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR;
  video.vkCmdEndVideoCodingKHR(command_buffer, &end_coding);

  // This makes the encoder's bitstream writes visible to host reads once the fence signals.
  record_host_read_barrier(gpu, command_buffer);
  return {};
}

Result<VkAccessUnit> read_vk_encode(VkVideoEncoder& encoder, PendingVkEncode pending) {
  const GpuContext& gpu = *encoder.context_;
  // This waits on the fence of the last submit, which is the encode this pending result came from.
  if (auto ok = check(gpu.fns.vkWaitForFences(gpu.device, 1, &encoder.fence_, VK_TRUE, NO_TIMEOUT)); !ok) {
    return fail(ok);
  }
  std::array<std::uint32_t, 3> feedback{};  // offset, bytes written, status
  // The three words are one query's two feedback values with the status appended, and the stride
  // equals their size.
  const VkResult read = gpu.fns.vkGetQueryPoolResults(
      gpu.device, encoder.query_pool_, 0, 1, sizeof feedback, feedback.data(), sizeof feedback,
      VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR);
  if (read != VK_SUCCESS) return video_failure("read the encode feedback", read);
  const auto [offset, bytes, status] = feedback;
  // A status other than complete, or a span beyond the buffer, clears reference_valid, so the next
  // picture becomes an IDR.
  if (auto ok = check_vk_feedback(encoder.state_, offset, bytes, static_cast<std::int32_t>(status),
                                  encoder.bitstream_size_);
      !ok) {
    return fail(ok);
  }
  // The span reads the host buffer's bytes, and vk_access_unit copies them before the next encode
  // can overwrite them.
  const auto coded = encoder.bitstream_->bytes().subspan(offset, bytes);
  return VkAccessUnit{vk_access_unit(pending.keyframe, encoder.parameter_sets_, coded), pending.keyframe};
}

}  // namespace ovrin::vk
