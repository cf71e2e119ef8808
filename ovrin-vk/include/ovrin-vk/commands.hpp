#pragma once
// One command pool, command buffer, queue and fence for one-shot GPU submissions.

#include <cstdint>
#include <span>
#include <utility>

#include "ovrin-vk/context.hpp"
#include "ovrin-vk/error.hpp"

namespace ovrin::vk {

class CommandContext {
 public:
  CommandContext(CommandContext&& other) noexcept;
  CommandContext& operator=(CommandContext&&) = delete;
  CommandContext(const CommandContext&) = delete;
  // Waits for the last submission, then destroys the fence and the pool.
  ~CommandContext();

  [[nodiscard]] const SharedGpuContext& context() const { return context_; }
  [[nodiscard]] VkCommandBuffer command_buffer() const { return command_buffer_; }
  [[nodiscard]] VkQueue queue() const { return queue_; }
  [[nodiscard]] VkFence fence() const { return fence_; }

  // Waits for the previous submission, resets the pool and begins the command buffer.
  [[nodiscard]] Result<VkCommandBuffer> begin();
  // Ends the command buffer and submits it, signalling the fence; waits when asked.
  [[nodiscard]] Result<void> submit(std::span<const VkSemaphore> wait_semaphores,
                                    std::span<const VkSemaphore> signal_semaphores, bool wait);
  // Waits for the last submission without a time limit.
  [[nodiscard]] Result<void> wait_idle() const;

 private:
  friend Result<CommandContext> new_command_context(SharedGpuContext context, std::uint32_t family,
                                                    VkQueue queue);
  CommandContext(SharedGpuContext context, VkQueue queue)
      : context_(std::move(context)), queue_(queue) {}

  SharedGpuContext context_;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

[[nodiscard]] Result<CommandContext> new_command_context(SharedGpuContext context,
                                                         std::uint32_t family, VkQueue queue);

// One submission: `record(command_buffer)` fills the command buffer between begin and
// end. When it fails its error comes back unchanged and nothing is submitted; the fence
// stays signalled, so the next submission does not wait for work that never ran.
template <class Record>
[[nodiscard]] Result<void> submit_commands(CommandContext& commands,
                                           std::span<const VkSemaphore> wait_semaphores,
                                           std::span<const VkSemaphore> signal_semaphores,
                                           bool wait, Record&& record) {
  auto command_buffer = commands.begin();
  if (!command_buffer) return tl::unexpected(std::move(command_buffer.error()));
  if (Result<void> recorded = std::forward<Record>(record)(*command_buffer); !recorded) {
    return recorded;
  }
  return commands.submit(wait_semaphores, signal_semaphores, wait);
}

}  // namespace ovrin::vk
