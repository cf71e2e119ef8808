#pragma once
// Packed 32-bit buffers in anonymous memory files (the wl_shm side of the ring).

#include <cstdint>
#include <string_view>

#include "hypr-capture/error.hpp"
#include "hypr-capture/fd.hpp"

namespace hypr::capture {

struct ShmLayout {
  std::uint32_t stride;  // width * 4
  std::int32_t size;     // stride * height; wl_shm pools are sized by a signed 32-bit value
};

// Fails with Capture "{}x{} is too large for wl_shm" when the buffer cannot be described
// to wl_shm.
[[nodiscard]] Result<ShmLayout> shm_layout(std::uint32_t width, std::uint32_t height);

// A close-on-exec memory file of `size` bytes, named `name` ("ovrin-capture", "ovrin-cursor").
[[nodiscard]] Result<UniqueFd> create_memory_file(std::string_view name, std::int64_t size);

// A close-on-exec duplicate of `fd`.
[[nodiscard]] Result<UniqueFd> duplicate_fd(int fd);

}  // namespace hypr::capture
