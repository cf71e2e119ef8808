/*
 * Prepares shared-memory buffers for wl_shm capture. shm_layout computes a layout of four bytes
 * per pixel within the protocol's int32 size limit. create_memory_file creates a sealable memory
 * file of that size. map_sealed_memory_file maps a file read-only only when it is sealed against
 * shrinking, so truncation cannot make reads through the mapping fault.
 */
#include "hypr-capture/shm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace hypr::capture {

Result<ShmLayout> shm_layout(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t max_size = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t stride = std::uint64_t{width} * 4;
  const std::uint64_t size = stride * height;
  // The width bound keeps the stride within int32. E.g. 8192x8192 needs 268435456 bytes and fits,
  // while 32768x32768 needs 4294967296 and is refused.
  if (width > 536'870'911u || height > 2'147'483'647u || size > max_size) {
    return tl::unexpected(Error::capture(fmt::format("{}x{} is too large for wl_shm", width, height)));
  }
  return ShmLayout{static_cast<std::uint32_t>(stride), static_cast<std::int32_t>(size)};
}

Result<ovrin::fd::UniqueFd> create_memory_file(std::string_view name, std::int64_t size) {
  const std::string cname(name);
  ovrin::fd::UniqueFd fd(::memfd_create(cname.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    return tl::unexpected(Error::capture(fmt::format("memfd: {}", errno_text(errno))));
  }
  if (::ftruncate(fd.get(), size) != 0) {
    return tl::unexpected(Error::io_errno(errno));
  }
  // Best effort: without the seal, readers fall back to positional reads.
  (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK);
  return fd;
}

ShmMapping::~ShmMapping() {
  ::munmap(const_cast<std::uint8_t*>(data), size);
}

std::shared_ptr<const ShmMapping> map_sealed_memory_file(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Without the shrink seal, null is returned and readers use positional reads instead of a
  // mapping.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return nullptr;
  struct stat st {};
  // An empty file cannot be mapped, so a zero size also returns null.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Populated now, on the capture thread, so reads never wait for page faults.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::make_shared<const ShmMapping>(static_cast<const std::uint8_t*>(p), size);
}

Result<ovrin::fd::UniqueFd> duplicate_fd(int fd) {
  // The duplicate takes the lowest free descriptor and is closed on exec.
  ovrin::fd::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return tl::unexpected(Error::io_errno(errno));
  return dup;
}

}  // namespace hypr::capture
