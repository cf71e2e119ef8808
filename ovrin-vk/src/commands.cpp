/*
 * Owns one command pool, one primary command buffer and one fence bound to a single queue, all
 * made from a shared GPU context. new_command_context builds the three objects, and the fence
 * starts signalled so the first begin does not block. Each use must run begin, then the recording,
 * then submit. begin waits on the fence, resets the pool and opens a one-time recording. submit
 * closes it, resets the fence and queues the work under the context's submit lock, and can then
 * wait for the GPU.
 */
#include "ovrin-vk/commands.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

namespace ovrin::vk {

// The other object is left with null handles and an empty context, so its destructor returns at
// once and frees nothing.
CommandContext::CommandContext(CommandContext&& other) noexcept
    : context_(std::move(other.context_)),
      queue_(std::exchange(other.queue_, VK_NULL_HANDLE)),
      pool_(std::exchange(other.pool_, VK_NULL_HANDLE)),
      command_buffer_(std::exchange(other.command_buffer_, VK_NULL_HANDLE)),
      fence_(std::exchange(other.fence_, VK_NULL_HANDLE)) {}

CommandContext::~CommandContext() {
  if (!context_) return;
  const GpuContext& gpu = *context_;
  // Waits with no timeout for the last submission before anything is destroyed. Destroying the
  // pool also frees the command buffer allocated from it, so that buffer needs no call of its own.
  if (fence_ != VK_NULL_HANDLE) {
    (void)gpu.fns.vkWaitForFences(gpu.device, 1, &fence_, VK_TRUE, UINT64_MAX);
    gpu.fns.vkDestroyFence(gpu.device, fence_, nullptr);
  }
  if (pool_ != VK_NULL_HANDLE) gpu.fns.vkDestroyCommandPool(gpu.device, pool_, nullptr);
}

// Each failure returns early. The partly built CommandContext is then destroyed, and its
// destructor frees only the handles that are no longer null.
Result<CommandContext> new_command_context(SharedGpuContext context, std::uint32_t family,
                                           VkQueue queue) {
  CommandContext commands(std::move(context), queue);
  const GpuContext& gpu = *commands.context_;
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = family;
  if (auto ok =
          check(gpu.fns.vkCreateCommandPool(gpu.device, &pool_info, nullptr, &commands.pool_));
      !ok) {
    return tl::unexpected(ok.error());
  }
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = commands.pool_;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  if (auto ok =
          check(gpu.fns.vkAllocateCommandBuffers(gpu.device, &allocate, &commands.command_buffer_));
      !ok) {
    return tl::unexpected(ok.error());
  }
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Starting signalled lets the first begin pass its fence wait at once.
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (auto ok = check(gpu.fns.vkCreateFence(gpu.device, &fence_info, nullptr, &commands.fence_));
      !ok) {
    return tl::unexpected(ok.error());
  }
  return commands;
}

// The fence is signalled exactly when no submission from this context is pending, so this returns
// once the GPU has finished with the buffer.
Result<void> CommandContext::wait_idle() const {
  const GpuContext& gpu = *context_;
  return check(gpu.fns.vkWaitForFences(gpu.device, 1, &fence_, VK_TRUE, UINT64_MAX));
}

Result<VkCommandBuffer> CommandContext::begin() {
  const GpuContext& gpu = *context_;
  if (auto ok = wait_idle(); !ok) return tl::unexpected(ok.error());
  // Resetting the pool resets the single command buffer. This is allowed only after the wait
  // above, because a pending submission may still be using it.
  if (auto ok = check(gpu.fns.vkResetCommandPool(gpu.device, pool_, 0)); !ok) {
    return tl::unexpected(ok.error());
  }
  VkCommandBufferBeginInfo begin_info{};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (auto ok = check(gpu.fns.vkBeginCommandBuffer(command_buffer_, &begin_info)); !ok) {
    return tl::unexpected(ok.error());
  }
  return command_buffer_;
}

Result<void> CommandContext::submit(std::span<const VkSemaphore> wait_semaphores,
                                    std::span<const VkSemaphore> signal_semaphores, bool wait) {
  const GpuContext& gpu = *context_;
  if (auto ok = check(gpu.fns.vkEndCommandBuffer(command_buffer_)); !ok) return ok;
  // The fence is reset only now: a recording that failed left it signalled.
  if (auto ok = check(gpu.fns.vkResetFences(gpu.device, 1, &fence_)); !ok) return ok;

  // Each semaphore waits or signals at the all-commands stage, so no finer stage ordering is
  // expressed. An empty span gives an empty vector and a zero count.
  const auto entries = [](std::span<const VkSemaphore> semaphores) {
    std::vector<VkSemaphoreSubmitInfo> infos;
    infos.reserve(semaphores.size());
    for (VkSemaphore semaphore : semaphores) {
      VkSemaphoreSubmitInfo info{};
      info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
      info.semaphore = semaphore;
      info.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      infos.push_back(info);
    }
    return infos;
  };
  const auto waits = entries(wait_semaphores);
  const auto signals = entries(signal_semaphores);
  VkCommandBufferSubmitInfo buffer{};
  buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
  buffer.commandBuffer = command_buffer_;
  VkSubmitInfo2 submit_info{};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
  submit_info.waitSemaphoreInfoCount = static_cast<std::uint32_t>(waits.size());
  submit_info.pWaitSemaphoreInfos = waits.data();
  submit_info.commandBufferInfoCount = 1;
  submit_info.pCommandBufferInfos = &buffer;
  submit_info.signalSemaphoreInfoCount = static_cast<std::uint32_t>(signals.size());
  submit_info.pSignalSemaphoreInfos = signals.data();
  VkResult submitted = VK_SUCCESS;
  {
    // Submissions to a Vulkan queue must be externally synchronised, and the lock is shared
    // through the GPU context by every submitter on this device.
    const std::lock_guard lock(gpu.submit_lock);
    submitted = gpu.fns.vkQueueSubmit2(queue_, 1, &submit_info, fence_);
  }
  if (auto ok = check(submitted); !ok) {
    // Nothing was queued: leave the fence signalled for the next submission.
    const VkFenceCreateInfo again{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                                  VK_FENCE_CREATE_SIGNALED_BIT};
    VkFence replacement = VK_NULL_HANDLE;
    // Fence creation can itself fail. In that case the reset fence is kept.
    if (gpu.fns.vkCreateFence(gpu.device, &again, nullptr, &replacement) == VK_SUCCESS) {
      gpu.fns.vkDestroyFence(gpu.device, fence_, nullptr);
      fence_ = replacement;
    }
    return ok;
  }
  // With wait set, the call blocks until the GPU finishes this submission. Without it, the next
  // begin or the destructor does the waiting.
  if (wait) return wait_idle();
  return {};
}

}  // namespace ovrin::vk
