#pragma once
// Owners of VA objects. Each holds the shared display and destroys its object through it
// exactly once, before letting the display go, so a display is terminated only after
// the last object on it. Move-only; one owner drives an object from one thread.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <va/va.h>

#include "ovrin-va/display.hpp"
#include "ovrin-va/error.hpp"

namespace ovrin::va {

// An id and its display; `Destroy` is the libva call that releases the id.
template <class Destroy>
class VaObject {
 public:
  VaObject() = default;
  VaObject(SharedVaDisplay display, std::uint32_t id) : display_(std::move(display)), id_(id) {}
  VaObject(VaObject&& other) noexcept
      : display_(std::move(other.display_)), id_(std::exchange(other.id_, VA_INVALID_ID)) {}
  VaObject& operator=(VaObject&& other) noexcept {
    if (this != &other) {
      reset();
      display_ = std::move(other.display_);
      id_ = std::exchange(other.id_, VA_INVALID_ID);
    }
    return *this;
  }
  VaObject(const VaObject&) = delete;
  VaObject& operator=(const VaObject&) = delete;
  ~VaObject() { reset(); }

  [[nodiscard]] std::uint32_t id() const { return id_; }
  [[nodiscard]] const SharedVaDisplay& display() const { return display_; }

  // Destroys the object (its status is not looked at), then lets the display go.
  void reset() noexcept {
    if (display_) Destroy{}(*display_, id_);
    display_.reset();
    id_ = VA_INVALID_ID;
  }

 private:
  SharedVaDisplay display_;
  std::uint32_t id_ = VA_INVALID_ID;
};

struct DestroyConfig {
  void operator()(const VaDisplay& d, std::uint32_t id) const noexcept { d.api.destroy_config(d.handle, id); }
};
struct DestroyContext {
  void operator()(const VaDisplay& d, std::uint32_t id) const noexcept { d.api.destroy_context(d.handle, id); }
};
struct DestroyBuffer {
  void operator()(const VaDisplay& d, std::uint32_t id) const noexcept { d.api.destroy_buffer(d.handle, id); }
};
struct DestroySurface {
  void operator()(const VaDisplay& d, std::uint32_t id) const noexcept {
    VASurfaceID surface = id;
    d.api.destroy_surfaces(d.handle, &surface, 1);
  }
};

using VaConfig = VaObject<DestroyConfig>;
using VaContext = VaObject<DestroyContext>;
using VaBuffer = VaObject<DestroyBuffer>;

struct VaSurface {
  VaObject<DestroySurface> object;
  std::uint32_t width = 0;  // as asked at creation
  std::uint32_t height = 0;

  [[nodiscard]] std::uint32_t id() const { return object.id(); }
  [[nodiscard]] const SharedVaDisplay& display() const { return object.display(); }
};

[[nodiscard]] Result<VaConfig> create_va_config(const SharedVaDisplay& display, VAProfile profile,
                                                VAEntrypoint entrypoint, std::vector<VAConfigAttrib> attributes);
// Progressive, with the surfaces as render targets in list order.
[[nodiscard]] Result<VaContext> create_va_context(const VaConfig& config, std::uint32_t width, std::uint32_t height,
                                                  std::span<const VaSurface* const> targets);
[[nodiscard]] Result<VaBuffer> create_va_buffer(const VaContext& context, VABufferType type,
                                                std::span<const std::uint8_t> data);
// A buffer of `size` bytes without contents, for the encoder's output.
[[nodiscard]] Result<VaBuffer> create_coded_buffer(const VaContext& context, std::uint32_t size);

// One VA parameter structure as a buffer of its own size.
template <class T>
[[nodiscard]] Result<VaBuffer> create_param_buffer(const VaContext& context, VABufferType type, const T& value) {
  return create_va_buffer(context, type,
                          std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)));
}

// A VAEncMiscParameterBuffer: the u32 misc type followed by the structure.
[[nodiscard]] Result<VaBuffer> create_misc_buffer(const VaContext& context, std::uint32_t misc_type,
                                                  std::span<const std::uint8_t> structure);
template <class T>
[[nodiscard]] Result<VaBuffer> create_misc_buffer(const VaContext& context, std::uint32_t misc_type, const T& value) {
  return create_misc_buffer(context, misc_type,
                            std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)));
}

// vaBeginPicture, vaRenderPicture with every buffer in order, vaEndPicture. A failing
// begin or render returns at once, without vaEndPicture. The buffers stay with their owner.
[[nodiscard]] Result<void> render_va_picture(const VaContext& context, const VaSurface& target,
                                             std::span<const VaBuffer> buffers);

struct CodedData {
  std::vector<std::uint8_t> bytes;
  std::uint32_t status = 0;  // OR of every segment's status word
};
// Waits for the encode (vaSyncBuffer), then concatenates the coded segments.
[[nodiscard]] Result<CodedData> map_coded_buffer(const VaBuffer& buffer);

}  // namespace ovrin::va
