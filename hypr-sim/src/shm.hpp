#pragma once
// wl_shm buffers as the stand-in sees them, for protocols that fill client buffers
// (screen capture writes its frames through `pixels`).

#include <wayland-server-core.h>

#include <cstdint>
#include <memory>
#include <span>

namespace hypr::sim {

struct ShmPool;

struct ShmBuffer {
  std::shared_ptr<ShmPool> pool;  // keeps the mapping alive while the buffer lives
  std::int32_t offset = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::uint32_t format = 0;  // wl_shm format code

  // The buffer's bytes in the client's memory file (height × stride bytes).
  [[nodiscard]] std::span<std::uint8_t> pixels() const;
};

// The ShmBuffer behind a wl_buffer, or null when the buffer is not a wl_shm buffer.
[[nodiscard]] ShmBuffer* shm_buffer_from(wl_resource* buffer);

}  // namespace hypr::sim
