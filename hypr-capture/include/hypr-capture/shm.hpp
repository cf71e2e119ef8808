#pragma once
// Packed 32-bit buffers in anonymous memory files (the wl_shm side of the ring).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "hypr-capture/error.hpp"
#include "ovrin-fd/unique_fd.hpp"

namespace hypr::capture {

struct ShmLayout {
  std::uint32_t stride;  // width * 4
  std::int32_t size;     // stride * height; wl_shm pools are sized by a signed 32-bit value
};

// Fails with Capture "{}x{} is too large for wl_shm" when the buffer cannot be described
// to wl_shm.
[[nodiscard]] Result<ShmLayout> shm_layout(std::uint32_t width, std::uint32_t height);

// A close-on-exec memory file of `size` bytes, named `name` ("ovrin-capture", "ovrin-cursor").
// It is sealed against shrinking where the system allows, so a mapping of it stays valid.
[[nodiscard]] Result<ovrin::fd::UniqueFd> create_memory_file(std::string_view name, std::int64_t size);

// A read-only view of a whole memory file, unmapped with its last owner.
struct ShmMapping {
  ShmMapping(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  ShmMapping(const ShmMapping&) = delete;
  ShmMapping& operator=(const ShmMapping&) = delete;
  ~ShmMapping();
  const std::uint8_t* data;
  std::size_t size;
};

// Maps a memory file that cannot shrink (touching a mapping past the end of its file would
// kill the process); nothing for a file without that seal or when mapping fails.
[[nodiscard]] std::shared_ptr<const ShmMapping> map_sealed_memory_file(int fd);

// A close-on-exec duplicate of `fd`.
[[nodiscard]] Result<ovrin::fd::UniqueFd> duplicate_fd(int fd);

}  // namespace hypr::capture
