// wl_shm: pools are the client's memory files mapped here; buffers are windows into them.

#include <wayland-server-protocol.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shm.hpp"
#include "sim.hpp"

namespace hypr::sim {

// Owns one mapping of a client's file and its descriptor. Copying is deleted so that one object
// alone unmaps and closes them, and holders share a pool through std::shared_ptr instead.
struct ShmPool {
  int fd = -1;
  void* data = MAP_FAILED;
  std::size_t size = 0;

  ShmPool() = default;
  ShmPool(const ShmPool&) = delete;
  ShmPool& operator=(const ShmPool&) = delete;
  // Releases only what was acquired, so a pool abandoned in create_pool before its mapping
  // succeeds still closes its fd.
  ~ShmPool() {
    if (data != MAP_FAILED) munmap(data, size);
    if (fd >= 0) close(fd);
  }
};

// Covers whole rows including any padding past the width. For example, offset 0, stride 256 and
// height 64 give 16384 bytes, and create_buffer checked this range against the pool size.
std::span<std::uint8_t> ShmBuffer::pixels() const {
  auto* base = static_cast<std::uint8_t*>(pool->data) + offset;
  return {base, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)};
}

namespace {

// These are advertised at bind and are the only formats create_buffer accepts. The stride check
// assumes four bytes per pixel for both.
constexpr std::uint32_t kFormats[] = {WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_XRGB8888};

// Serves the destroy request of both wl_buffer and wl_shm_pool. The resource's destructor,
// free_buffer or free_pool, then frees the user data.
void destroy_resource(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

const struct wl_buffer_interface kBufferImpl = {.destroy = &destroy_resource};

void free_buffer(wl_resource* resource) noexcept {
  delete static_cast<ShmBuffer*>(wl_resource_get_user_data(resource));
}

// A pool resource's user data is a heap-allocated shared_ptr rather than the pool itself, so
// resize_pool can swap in a new pool behind the same resource.
void free_pool(wl_resource* resource) noexcept {
  delete static_cast<std::shared_ptr<ShmPool>*>(wl_resource_get_user_data(resource));
}

std::shared_ptr<ShmPool>& pool_of(wl_resource* resource) {
  return *static_cast<std::shared_ptr<ShmPool>*>(wl_resource_get_user_data(resource));
}

// The file must really be as large as the client claims: touching a mapping beyond the
// end of its file kills the whole stand-in with SIGBUS.
bool file_holds(int fd, std::int64_t size) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_size >= size;
}

void create_buffer(wl_client* client, wl_resource* pool_resource, std::uint32_t id, std::int32_t offset,
                   std::int32_t width, std::int32_t height, std::int32_t stride, std::uint32_t format) noexcept {
  const auto& pool = pool_of(pool_resource);
  bool known_format = false;
  for (const auto f : kFormats) known_format = known_format || f == format;
  if (!known_format) {
    wl_resource_post_error(pool_resource, WL_SHM_ERROR_INVALID_FORMAT, "invalid format 0x%x", format);
    return;
  }
  // Computed in 64 bits so stride times height cannot overflow. For example, offset 0, stride 256
  // and height 64 give end 16384, which must not pass the pool size.
  const std::int64_t end = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(stride) * height;
  // Every failure here, including a stride too small for width four-byte pixels (width 64 needs at
  // least 256), is reported with the invalid-stride code.
  if (offset < 0 || width <= 0 || height <= 0 || stride < static_cast<std::int64_t>(width) * 4 ||
      end > static_cast<std::int64_t>(pool->size)) {
    wl_resource_post_error(pool_resource, WL_SHM_ERROR_INVALID_STRIDE,
                           "invalid buffer: offset %d, %dx%d, stride %d in a pool of %zu bytes", offset, width,
                           height, stride, pool->size);
    return;
  }
  wl_resource* buffer = wl_resource_create(client, &wl_buffer_interface, 1, id);
  if (buffer == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  auto* shm_buffer = new ShmBuffer{pool, offset, width, height, stride, format};
  wl_resource_set_implementation(buffer, &kBufferImpl, shm_buffer, &free_buffer);
}

// Grows only; a size equal to the current one passes and remaps the file.
void resize_pool(wl_client* /*client*/, wl_resource* pool_resource, std::int32_t size) noexcept {
  auto& pool = pool_of(pool_resource);
  if (size <= 0 || static_cast<std::size_t>(size) < pool->size) {
    wl_resource_post_error(pool_resource, WL_SHM_ERROR_INVALID_STRIDE, "shrinking a pool is invalid");
    return;
  }
  if (!file_holds(pool->fd, size)) {
    wl_resource_post_error(pool_resource, WL_SHM_ERROR_INVALID_FD, "file is smaller than %d bytes", size);
    return;
  }
  // Maps the file afresh at the new size and leaves the existing mapping untouched.
  void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, pool->fd, 0);
  if (data == MAP_FAILED) {
    wl_resource_post_error(pool_resource, WL_SHM_ERROR_INVALID_FD, "cannot map the pool's file");
    return;
  }
  // Buffers made earlier keep the old mapping through their reference to the old pool.
  auto grown = std::make_shared<ShmPool>();
  // Each ShmPool closes its own fd, and the old pool may outlive the swap, so the grown one needs
  // a separate descriptor.
  grown->fd = dup(pool->fd);
  grown->data = data;
  grown->size = static_cast<std::size_t>(size);
  // Assigns through the shared_ptr stored in the resource; the old pool is freed once nothing else
  // holds it.
  pool = std::move(grown);
}

const struct wl_shm_pool_interface kPoolImpl = {
    .create_buffer = &create_buffer,
    .destroy = &destroy_resource,
    .resize = &resize_pool,
};

// The fd goes into a pool first, so every early return below closes it when the local shared_ptr
// goes away.
void create_pool(wl_client* client, wl_resource* shm, std::uint32_t id, std::int32_t fd, std::int32_t size) noexcept {
  auto pool = std::make_shared<ShmPool>();
  pool->fd = fd;  // owned from here on, closed with the pool
  if (size <= 0) {
    wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_STRIDE, "invalid pool size %d", size);
    return;
  }
  if (!file_holds(fd, size)) {
    wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_FD, "file is smaller than %d bytes", size);
    return;
  }
  pool->data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pool->data == MAP_FAILED) {
    wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_FD, "cannot map the pool's file");
    return;
  }
  pool->size = static_cast<std::size_t>(size);
  wl_resource* resource = wl_resource_create(client, &wl_shm_pool_interface, wl_resource_get_version(shm), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  // The heap-allocated shared_ptr becomes the resource's user data and is deleted by free_pool.
  wl_resource_set_implementation(resource, &kPoolImpl, new std::shared_ptr<ShmPool>(std::move(pool)), &free_pool);
}

const struct wl_shm_interface kShmImpl = {.create_pool = &create_pool};

void bind_shm(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource = wl_resource_create(client, &wl_shm_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kShmImpl, nullptr, nullptr);
  for (const auto format : kFormats) wl_shm_send_format(resource, format);
}

}  // namespace

// Matching the implementation table as well as the interface lets only buffers made by
// create_buffer here pass; any other wl_buffer yields nullptr instead of a wrong cast.
ShmBuffer* shm_buffer_from(wl_resource* buffer) {
  if (buffer == nullptr || !wl_resource_instance_of(buffer, &wl_buffer_interface, &kBufferImpl)) return nullptr;
  return static_cast<ShmBuffer*>(wl_resource_get_user_data(buffer));
}

bool add_shm_global(Sim& sim, std::uint32_t version) {
  if (wl_global_create(sim.display.get(), &wl_shm_interface, static_cast<int>(version), nullptr, &bind_shm) ==
      nullptr) {
    log_sim.error("cannot create wl_shm global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
