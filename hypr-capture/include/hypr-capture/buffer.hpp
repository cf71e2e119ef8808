#pragma once
// One buffer of the capture ring, shared by the ring and every lease on it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "ovrin-fd/unique_fd.hpp"
#include "hypr-capture/gbm.hpp"
#include "hypr-capture/shm.hpp"

namespace hypr::capture {

inline constexpr std::uint32_t kFourccXrgb8888 = 0x34325258;  // "XR24"
inline constexpr std::uint32_t kFourccArgb8888 = 0x34325241;  // "AR24"
inline constexpr std::uint32_t kFourccXbgr8888 = 0x34324258;  // "XB24"
inline constexpr std::uint32_t kFourccAbgr8888 = 0x34324241;  // "AB24"
inline constexpr std::uint64_t kModLinear = 0;
inline constexpr std::uint64_t kModInvalid = 0x00ffffffffffffffULL;

// Pixels in GPU memory: the thread's GBM device and the buffer object.
struct DmabufStorage {
  SharedGbmDevice device;
  std::shared_ptr<std::mutex> bo_mutex = std::make_shared<std::mutex>();
  GbmBoPtr bo;
};

// Pixels in an anonymous memory file, with a read-only mapping of it when it is sealed
// against shrinking (reads then copy from memory instead of reading the file).
struct ShmStorage {
  ovrin::fd::UniqueFd memfd;
  std::shared_ptr<const ShmMapping> mapping;
};

struct CaptureBuffer {
  std::vector<BufferPlane> planes;
  std::uint64_t modifier = kModInvalid;
  ovrin::fd::UniqueFd fd;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = kFourccXrgb8888;
  std::size_t slot = 0;
  std::uint64_t generation = 0;
  // Released in declaration order reversed: the buffer object goes before its device.
  std::variant<ShmStorage, DmabufStorage> storage;
};

using SharedCaptureBuffer = std::shared_ptr<const CaptureBuffer>;

// A damaged region of one frame, in buffer pixels.
struct DamageRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const DamageRect&) const = default;
};

}  // namespace hypr::capture
