#pragma once
// The GPU decode pipeline: the main (and, for Dual420, aux) access units decoded by
// VA-API, the decoded surfaces used from Vulkan without copies, recombined into an RGBA
// display image at the output zoom, handed to the window as a dmabuf.

#include <cstdint>
#include <memory>
#include <optional>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-va/decoder.hpp>
#include <span>
#include <vector>

#include "ovrin-vk/commands.hpp"
#include "ovrin-vk/compute.hpp"
#include "ovrin-vk/context.hpp"
#include "ovrin-vk/display_slots.hpp"
#include "ovrin-vk/error.hpp"
#include "ovrin-vk/image.hpp"

namespace ovrin::vk {

// One display image handed to the window. Dropping it gives the slot back, then closes
// its descriptor.
struct DisplayFrame {
  DisplayFrame() = default;
  DisplayFrame(DisplayFrame&&) noexcept = default;
  DisplayFrame& operator=(DisplayFrame&&) = delete;
  DisplayFrame(const DisplayFrame&) = delete;
  DisplayFrame& operator=(const DisplayFrame&) = delete;
  ~DisplayFrame();

  std::weak_ptr<ReleaseChannel> release;  // gone with the decoder
  std::uint64_t modifier = 0;
  std::uint64_t generation = 0;
  std::uint64_t slot = 0;
  std::uint64_t serial = 0;  // of this hand-out of the slot
  std::uint32_t fourcc = 0;
  fd::UniqueFd fd;  // a close-on-exec duplicate the frame owns
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t offset = 0;
  std::uint32_t zoom = 1;
};

// Sends the frame's slot back, once; false when the decoder is gone or it was sent already.
bool release_display_frame(DisplayFrame& frame);

struct StreamDecoder {
  va::VaDecoder decoder;
  std::vector<GpuImage> imported;  // the decoder's surfaces, in its order
  std::uint64_t seen_generation = 0;
};

class GpuDecoder {
 public:
  GpuDecoder(GpuDecoder&&) = default;
  GpuDecoder& operator=(GpuDecoder&&) = delete;
  // Waits for the last recombine without a time limit, then releases everything.
  ~GpuDecoder();

  [[nodiscard]] std::uint32_t zoom() const { return zoom_; }
  [[nodiscard]] const DisplaySlots& slots() const { return slots_; }

 private:
  friend Result<GpuDecoder> new_gpu_decoder(SharedGpuContext, bool, std::uint32_t, std::uint32_t,
                                            std::shared_ptr<SlotClock>);
  friend Result<std::optional<std::size_t>> decode_and_recombine(GpuDecoder&, std::span<const std::uint8_t>,
                                                                 std::span<const std::uint8_t>);
  friend Result<DisplayFrame> export_display_frame(GpuDecoder&, std::size_t);
  friend Result<std::optional<DisplayFrame>> recombine_last_frame(GpuDecoder&);
  friend Result<std::uint32_t> set_output_zoom(GpuDecoder&, std::uint32_t);
  friend Result<std::optional<std::vector<std::uint8_t>>> decode_and_read_back(GpuDecoder&,
                                                                               std::span<const std::uint8_t>,
                                                                               std::span<const std::uint8_t>);
  class Pool;

  GpuDecoder(SharedGpuContext context, std::shared_ptr<SlotClock> clock, CommandContext commands,
             ComputePass recombine, StreamDecoder main, std::optional<StreamDecoder> aux,
             std::vector<DisplayEntry> pool, std::uint32_t width, std::uint32_t height);
  // A slot for the next picture: a free one, a new one, or none (skip).
  Result<std::optional<std::size_t>> take_slot();
  Result<void> recombine_into(std::size_t slot, std::size_t main_surface, std::optional<std::size_t> aux_surface);

  SharedGpuContext context_;
  // Declared first: destroyed after the images its last submission may still use.
  CommandContext commands_;
  ComputePass recombine_;
  StreamDecoder main_;
  std::optional<StreamDecoder> aux_;
  std::vector<DisplayEntry> pool_;
  DisplaySlots slots_;
  std::optional<HostBuffer> read_back_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t zoom_ = 1;
  std::uint32_t max_dimension_ = 0;
  bool last_pair_ = false;  // the last decode gave a picture pair
};

// `clock` is the slots' time; the steady clock when absent.
[[nodiscard]] Result<GpuDecoder> new_gpu_decoder(SharedGpuContext context, bool dual, std::uint32_t width,
                                                 std::uint32_t height, std::shared_ptr<SlotClock> clock = nullptr);
// The slot now holding the new picture; nothing when no picture came out or every
// display image is still held.
[[nodiscard]] Result<std::optional<std::size_t>> decode_and_recombine(GpuDecoder& decoder,
                                                                      std::span<const std::uint8_t> main,
                                                                      std::span<const std::uint8_t> aux);
[[nodiscard]] Result<DisplayFrame> export_display_frame(GpuDecoder& decoder, std::size_t slot);
[[nodiscard]] Result<std::optional<DisplayFrame>> decode_to_display_frame(GpuDecoder& decoder,
                                                                          std::span<const std::uint8_t> main,
                                                                          std::span<const std::uint8_t> aux);
// The last picture pair again, after a zoom change.
[[nodiscard]] Result<std::optional<DisplayFrame>> recombine_last_frame(GpuDecoder& decoder);
// The zoom in force: 1 for 0, else at most what the device's largest image allows.
[[nodiscard]] Result<std::uint32_t> set_output_zoom(GpuDecoder& decoder, std::uint32_t zoom);
// The DRM format modifier of a test decode surface imported into Vulkan.
[[nodiscard]] Result<std::uint64_t> check_surface_import(const SharedGpuContext& context);
// Diagnostics: the display image's tight B, G, R, 255 rows when a picture came out.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> decode_and_read_back(
    GpuDecoder& decoder, std::span<const std::uint8_t> main, std::span<const std::uint8_t> aux);

}  // namespace ovrin::vk
