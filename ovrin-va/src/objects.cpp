/*
 * Creates libva configs, contexts and buffers through the display's VaApi table and wraps each new
 * id in an object tied to that display. Results are checked with va_check, and a failed status is
 * turned into an unexpected Result of the needed type. render_va_picture submits a picture with
 * begin, render and end calls in that order. Coded output is read by syncing and mapping the
 * buffer and then walking its segments, with the buffer unmapped when the MappedCodedBuffer is
 * destroyed.
 */
#include "ovrin-va/objects.hpp"

#include <array>
#include <cstring>

#include "coded_segments.hpp"

namespace ovrin::va {
namespace {

// Re-types a failed status into a Result<T> carrying the same error. It is called only after the
// status has tested false.
template <class T>
Result<T> failed(const Result<void>& status) {
  return tl::unexpected(status.error());
}

}  // namespace

Result<VaConfig> create_va_config(const SharedVaDisplay& display, VAProfile profile, VAEntrypoint entrypoint,
                                  std::vector<VAConfigAttrib> attributes) {
  VAConfigID id = VA_INVALID_ID;
  auto ok = va_check(display->api.create_config(display->handle, profile, entrypoint, attributes.data(),
                                                static_cast<int>(attributes.size()), &id),
                     "vaCreateConfig", display->api);
  // An id is wrapped only on success, so a failed call never yields an owning object.
  if (!ok) return failed<VaConfig>(ok);
  return VaConfig(display, id);
}

Result<VaContext> create_va_context(const VaConfig& config, std::uint32_t width, std::uint32_t height,
                                    std::span<const VaSurface* const> targets) {
  // Surface ids are gathered into a contiguous array because vaCreateContext takes a plain pointer
  // and a count. Every entry in targets must point to a live surface.
  const VaDisplay& d = *config.display();
  std::vector<VASurfaceID> ids;
  ids.reserve(targets.size());
  for (const VaSurface* surface : targets) ids.push_back(surface->id());
  VAContextID id = VA_INVALID_ID;
  auto ok = va_check(d.api.create_context(d.handle, config.id(), static_cast<int>(width), static_cast<int>(height),
                                          VA_PROGRESSIVE, ids.data(), static_cast<int>(ids.size()), &id),
                     "vaCreateContext", d.api);
  if (!ok) return failed<VaContext>(ok);
  return VaContext(config.display(), id);
}

namespace {

// Creates a single element of size bytes. create_coded_buffer passes null data, and there size
// serves as the capacity for the coded output.
Result<VaBuffer> create_buffer(const VaContext& context, VABufferType type, std::uint32_t size, const void* data) {
  const VaDisplay& d = *context.display();
  VABufferID id = VA_INVALID_ID;
  // libva copies the data; its prototype is merely not const.
  auto ok = va_check(d.api.create_buffer(d.handle, context.id(), type, size, 1, const_cast<void*>(data), &id),
                     "vaCreateBuffer", d.api);
  if (!ok) return failed<VaBuffer>(ok);
  return VaBuffer(context.display(), id);
}

}  // namespace

Result<VaBuffer> create_va_buffer(const VaContext& context, VABufferType type, std::span<const std::uint8_t> data) {
  return create_buffer(context, type, static_cast<std::uint32_t>(data.size()), data.data());
}

Result<VaBuffer> create_coded_buffer(const VaContext& context, std::uint32_t size) {
  return create_buffer(context, VAEncCodedBufferType, size, nullptr);
}

Result<VaBuffer> create_misc_buffer(const VaContext& context, std::uint32_t misc_type,
                                    std::span<const std::uint8_t> structure) {
  // The buffer is the 32-bit misc type followed directly by the structure bytes, which matches the
  // type field and trailing data of VAEncMiscParameterBuffer.
  std::vector<std::uint8_t> data(sizeof misc_type + structure.size());
  std::memcpy(data.data(), &misc_type, sizeof misc_type);
  std::memcpy(data.data() + sizeof misc_type, structure.data(), structure.size());
  return create_va_buffer(context, VAEncMiscParameterBufferType, data);
}

Result<void> render_va_picture(const VaContext& context, const VaSurface& target, std::span<const VaBuffer> buffers) {
  const VaDisplay& d = *context.display();
  // Pictures carry a dozen buffers at most; keep their ids off the heap.
  std::array<VABufferID, 32> ids{};
  std::vector<VABufferID> many;
  VABufferID* list = ids.data();
  // More than 32 buffers switches to a heap vector of exactly that size, and list points at
  // whichever array holds the ids.
  if (buffers.size() > ids.size()) {
    many.resize(buffers.size());
    list = many.data();
  }
  for (std::size_t i = 0; i < buffers.size(); ++i) list[i] = buffers[i].id();
  // A failure at any of the three steps returns that step's error. The buffers stay owned by the
  // caller either way.
  if (auto ok = va_check(d.api.begin_picture(d.handle, context.id(), target.id()), "vaBeginPicture", d.api); !ok) {
    return ok;
  }
  if (auto ok = va_check(d.api.render_picture(d.handle, context.id(), list, static_cast<int>(buffers.size())),
                         "vaRenderPicture", d.api);
      !ok) {
    return ok;
  }
  return va_check(d.api.end_picture(d.handle, context.id()), "vaEndPicture", d.api);
}

Result<MappedCodedBuffer> MappedCodedBuffer::map(const VaBuffer& buffer) {
  const VaDisplay& d = *buffer.display();
  // Waiting with no timeout ensures that encoding into the buffer has finished before it is
  // mapped.
  if (auto ok = va_check(d.api.sync_buffer(d.handle, buffer.id(), VA_TIMEOUT_INFINITE), "vaSyncBuffer", d.api); !ok) {
    return tl::unexpected(ok.error());
  }
  void* first = nullptr;
  if (auto ok = va_check(d.api.map_buffer(d.handle, buffer.id(), &first), "vaMapBuffer", d.api); !ok) {
    return tl::unexpected(ok.error());
  }
  return MappedCodedBuffer(buffer, first);
}

// The source is left with a null buffer pointer, so only one of the two objects unmaps.
MappedCodedBuffer::MappedCodedBuffer(MappedCodedBuffer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)), first_(other.first_) {}

// Unmap errors are ignored here. The referenced VaBuffer must still be alive when this destructor
// runs.
MappedCodedBuffer::~MappedCodedBuffer() {
  if (buffer_ == nullptr) return;
  const VaDisplay& d = *buffer_->display();
  d.api.unmap_buffer(d.handle, buffer_->id());
}

Result<CodedData> map_coded_buffer(const VaBuffer& buffer) {
  auto mapped = MappedCodedBuffer::map(buffer);
  if (!mapped) return tl::unexpected(mapped.error());
  CodedData out;
  // Segments are appended in order, and out.status records the result of the segment walk. The
  // mapping is released when mapped goes out of scope on return.
  out.status = mapped->for_each_segment(
      [&](std::span<const std::uint8_t> bytes) { out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end()); });
  return out;
}

}  // namespace ovrin::va
