/*
 * Decodes a main and an optional auxiliary compressed stream through VA-API and imports the
 * decoded surfaces into Vulkan. Each pair is recombined on the compute queue into one image of a
 * small display pool, whose dmabuf is handed to the window as a DisplayFrame. Destroying a frame
 * sends its generation, slot and serial back over the ReleaseChannel, and DisplaySlots turns those
 * releases into free, grown or skipped slots. decode_and_recombine is the shared path (take a
 * slot, decode and sync both streams, then recombine), and export, replay of the last pair and CPU
 * read-back build on it. Changing the zoom replaces the whole pool and drops the read-back buffer.
 */
#include "ovrin-vk/decode_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ovrin-log/log.hpp>
#include <ovrin-va/surface.hpp>
#include <utility>

#include "log_targets.hpp"

namespace ovrin::vk {
namespace {

using ovrin::log::kv;
using Clock = std::chrono::steady_clock;

// Truncates toward zero to whole microseconds for the timing log fields.
std::int64_t micros(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

constexpr std::uint32_t CHECK_WIDTH = 640;
constexpr std::uint32_t CHECK_HEIGHT = 368;

// The decoder uses the context's VA caps, or default caps when none were probed. The stream starts
// with no imported images and generation 0, so the first unit imports whenever the decoder reports
// a different generation.
Result<StreamDecoder> new_stream_decoder(const SharedGpuContext& context, std::uint32_t width, std::uint32_t height) {
  auto decoder = va::new_va_decoder(context->va_display, context->va_caps.value_or(va::Caps{}), width, height);
  if (!decoder) return tl::unexpected(Error::va(decoder.error()));
  return StreamDecoder{std::move(*decoder), {}, 0};
}

// Decodes one access unit; the surface index of its picture, with the surfaces of a newly
// opened stream imported first. A failed import keeps the old list for the next unit.
Result<std::optional<std::size_t>> decode_stream(const SharedGpuContext& context, StreamDecoder& stream,
                                                 std::span<const std::uint8_t> access_unit) {
  // An empty optional, meaning no picture came out of this unit, is passed through unchanged.
  auto decoded = va::decode_va_access_unit(stream.decoder, access_unit);
  if (!decoded) return tl::unexpected(Error::va(decoded.error()));
  // Surfaces are re-imported only when the decoder's surface set changes generation, so steady
  // decoding reuses the same Vulkan images.
  if (va::stream_generation(stream.decoder) != stream.seen_generation) {
    auto imported = import_va_surfaces(context, va::va_decoder_surfaces(stream.decoder));
    if (!imported) return fail(imported);
    stream.imported = std::move(*imported);
    stream.seen_generation = va::stream_generation(stream.decoder);
  }
  // The index selects an entry of `imported`; anything past its end would index out of range in
  // recombine_into.
  if (*decoded && **decoded >= stream.imported.size()) {
    return tl::unexpected(Error::unsupported(
        fmt::format("decoded surface {} is not among the {} imported", **decoded, stream.imported.size())));
  }
  return *decoded;
}

// Blocks until VA has finished writing the surface, so the compute pass reads a complete picture.
// The index is not checked here; callers pass indices already compared with the imported list.
Result<void> sync_surface(const StreamDecoder& stream, std::size_t index) {
  if (auto ok = va::sync_va_surface(va::va_decoder_surfaces(stream.decoder)[index]); !ok) {
    return tl::unexpected(Error::va(ok.error()));
  }
  return {};
}

// A surface larger than the stream passes, since the recombine pass is given the stream size; only
// a smaller one is an error.
Result<void> check_decoded_size(const GpuImage& surface, std::uint32_t width, std::uint32_t height) {
  if (surface.width < width || surface.height < height) {
    return tl::unexpected(Error::stream_size(fmt::format("decoded picture {}x{} is smaller than the {}x{} stream",
                                                         surface.width, surface.height, width, height)));
  }
  return {};
}

// Returns 0 when the properties2 entry point is unavailable, and largest_output_zoom then limits
// every zoom to 1.
std::uint32_t max_image_dimension(const GpuContext& context) {
  if (context.instance_fns.vkGetPhysicalDeviceProperties2 == nullptr) return 0;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  context.instance_fns.vkGetPhysicalDeviceProperties2(context.physical_device, &properties);
  return properties.properties.limits.maxImageDimension2D;
}

}  // namespace

// Destroying a frame returns its slot unless release_display_frame already ran for it.
DisplayFrame::~DisplayFrame() { release_display_frame(*this); }

bool release_display_frame(DisplayFrame& frame) {
  // Exchanging with an empty pointer makes a second call, including the destructor's, do nothing
  // and return false. A channel that no longer exists also gives false.
  const auto channel = std::exchange(frame.release, {}).lock();
  if (!channel) return false;
  channel->send({frame.generation, frame.slot, frame.serial});
  return true;
}

// The zoom change's view of the decoder: its fence and its display images.
class GpuDecoder::Pool final : public ZoomedPool {
 public:
  explicit Pool(GpuDecoder& decoder) : decoder_(decoder) {}
  // change_output_zoom calls this before replace_pool, so submitted recombine work has finished
  // with the old images before they go.
  Result<void> wait_idle() override { return decoder_.commands_.wait_idle(); }
  Result<void> replace_pool(std::uint32_t zoom, std::size_t count) override {
    // The grown slots go with the old pool: a new generation starts at three.
    auto pool = create_display_pool(decoder_.context_, static_cast<std::uint32_t>(count), decoder_.width_ * zoom,
                                    decoder_.height_ * zoom);
    if (!pool) return fail(pool);
    decoder_.pool_ = std::move(*pool);
    // The read-back buffer was sized for the old zoom; decode_and_read_back creates a new one on
    // next use.
    decoder_.read_back_.reset();
    return {};
  }

 private:
  GpuDecoder& decoder_;
};

GpuDecoder::GpuDecoder(SharedGpuContext context, std::shared_ptr<SlotClock> clock, CommandContext commands,
                       ComputePass recombine, StreamDecoder main, std::optional<StreamDecoder> aux,
                       std::vector<DisplayEntry> pool, std::uint32_t width, std::uint32_t height)
    : context_(std::move(context)),
      commands_(std::move(commands)),
      recombine_(std::move(recombine)),
      main_(std::move(main)),
      aux_(std::move(aux)),
      pool_(std::move(pool)),
      slots_(std::make_shared<ReleaseChannel>(), std::move(clock)),
      width_(width),
      height_(height),
      max_dimension_(max_image_dimension(*context_)) {}

// Waits for outstanding compute work before the pool images and pass it reads are destroyed; an
// empty command context has nothing to wait on.
GpuDecoder::~GpuDecoder() {
  if (commands_.context()) (void)commands_.wait_idle();
}

// Resources are built in order: pool, command context, recombine pass, main decoder, then the
// auxiliary decoder only when dual. The first failure is returned and everything built so far is
// released. A null clock selects the steady clock.
Result<GpuDecoder> new_gpu_decoder(SharedGpuContext context, bool dual, std::uint32_t width, std::uint32_t height,
                                   std::shared_ptr<SlotClock> clock) {
  auto pool = create_display_pool(context, DisplaySlots::POOL_SIZE, width, height);
  if (!pool) return fail(pool);
  auto commands = new_command_context(context, context->compute_family, context->compute_queue);
  if (!commands) return fail(commands);
  auto recombine = create_recombine_pass(context);
  if (!recombine) return fail(recombine);
  auto main = new_stream_decoder(context, width, height);
  if (!main) return fail(main);
  std::optional<StreamDecoder> aux;
  if (dual) {
    auto made = new_stream_decoder(context, width, height);
    if (!made) return fail(made);
    aux.emplace(std::move(*made));
  }
  return GpuDecoder(std::move(context), clock ? std::move(clock) : steady_slot_clock(), std::move(*commands),
                    std::move(*recombine), std::move(*main), std::move(aux), std::move(*pool), width, height);
}

// Skip yields an empty optional. A Grow choice's slot index is the current pool size, so the image
// appended here lands at exactly that index.
Result<std::optional<std::size_t>> GpuDecoder::take_slot() {
  const SlotChoice choice = slots_.next();
  if (choice.kind == SlotChoiceKind::Skip) return std::nullopt;
  if (choice.kind == SlotChoiceKind::Grow) {
    auto added = create_display_pool(context_, 1, width_ * zoom_, height_ * zoom_);
    if (!added) return fail(added);
    // slots_.grown() runs only after the image exists, so a failed allocation leaves the slot
    // table and the pool the same length.
    pool_.push_back(std::move(added->front()));
    slots_.grown();
  }
  return choice.slot;
}

Result<void> GpuDecoder::recombine_into(std::size_t slot, std::size_t main_surface,
                                        std::optional<std::size_t> aux_surface) {
  // Both images are checked before anything is recorded, so a too-small picture fails without a
  // submission. aux_image is null when there is no auxiliary surface.
  GpuImage& main_image = main_.imported[main_surface];
  GpuImage* aux_image = aux_surface ? &aux_->imported[*aux_surface] : nullptr;
  for (const GpuImage* image : {&main_image, aux_image}) {
    if (image == nullptr) continue;
    if (auto ok = check_decoded_size(*image, width_, height_); !ok) return ok;
  }
  return submit_commands(commands_, {}, {}, true, [&](VkCommandBuffer command_buffer) {
    return record_decoder_recombine(command_buffer, main_image, aux_image, pool_[slot].image, recombine_, width_,
                                    height_, zoom_);
  });
}

// Takes the slot before decoding, so a full pool's wait for releases happens before the decoders
// run. A Skip still decodes and syncs both units, keeping the decoders in step with their streams.
// Returns the display slot holding the recombined picture, or empty when there is nothing new to
// show.
Result<std::optional<std::size_t>> decode_and_recombine(GpuDecoder& decoder, std::span<const std::uint8_t> main,
                                                        std::span<const std::uint8_t> aux) {
  const auto start = Clock::now();
  // Cleared first, so any failure or pictureless unit leaves no pair for recombine_last_frame.
  decoder.last_pair_ = false;
  auto slot = decoder.take_slot();
  if (!slot) return slot;

  auto main_surface = decode_stream(decoder.context_, decoder.main_, main);
  if (!main_surface) return fail(main_surface);
  // When the main unit yields no picture, the auxiliary unit is not decoded at all in this call.
  if (!*main_surface) return std::nullopt;
  const auto main_done = Clock::now();
  std::optional<std::size_t> aux_surface;
  if (decoder.aux_) {
    auto decoded = decode_stream(decoder.context_, *decoder.aux_, aux);
    if (!decoded) return fail(decoded);
    if (!*decoded) return std::nullopt;
    aux_surface = *decoded;
  }
  const auto aux_done = Clock::now();
  // Syncing follows both decode submissions, so both are queued before either is waited on; the
  // log separates submit time from wait time.
  if (auto ok = sync_surface(decoder.main_, **main_surface); !ok) return fail(ok);
  if (aux_surface) {
    if (auto ok = sync_surface(*decoder.aux_, *aux_surface); !ok) return fail(ok);
  }
  const auto waited = Clock::now();
  // Every display image is held by the window: the pair stays the last one, unshown.
  decoder.last_pair_ = !*slot;
  if (!*slot) return std::nullopt;

  // On failure last_pair_ stays false.
  if (auto ok = decoder.recombine_into(**slot, **main_surface, aux_surface); !ok) return fail(ok);
  decoder.last_pair_ = true;
  // The fields are main submit, aux submit, the wait for both surfaces and the whole call, in
  // microseconds.
  log_pipeline.debug("decode + recombine", kv("submit_main_us", micros(main_done - start)),
                     kv("submit_aux_us", micros(aux_done - main_done)), kv("wait_us", micros(waited - aux_done)),
                     kv("total_us", micros(Clock::now() - start)));
  return *slot;
}

Result<DisplayFrame> export_display_frame(GpuDecoder& decoder, std::size_t slot) {
  // at() throws for an index outside the pool. hand_out marks the slot held with a fresh serial
  // before the descriptor is duplicated.
  const DisplayEntry& entry = decoder.pool_.at(slot);
  const std::uint64_t serial = decoder.slots_.hand_out(slot);
  // The frame gets its own descriptor, numbered 3 or higher and closed on exec, so the pool's
  // descriptor stays open however the frame's is disposed of.
  const int duplicate = ::fcntl(entry.dmabuf.fd.get(), F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) {
    // errno is copied before cancel and the formatting can overwrite it.
    const int error = errno;
    decoder.slots_.cancel(slot);  // never reached the window, so nothing can hold it
    return tl::unexpected(
        Error::io(fmt::format("duplicate the display image descriptor: {}", std::strerror(error))));
  }
  DisplayFrame frame;
  // The frame holds the channel weakly, which is why release_display_frame can find it gone.
  frame.release = decoder.slots_.channel();
  frame.modifier = entry.dmabuf.desc.modifier;
  frame.generation = decoder.slots_.generation();
  frame.slot = slot;
  frame.serial = serial;
  frame.fourcc = entry.dmabuf.desc.fourcc;
  frame.fd = fd::UniqueFd(duplicate);
  frame.width = entry.dmabuf.desc.width;
  frame.height = entry.dmabuf.desc.height;
  frame.stride = entry.dmabuf.desc.stride;
  frame.offset = entry.dmabuf.desc.offset;
  frame.zoom = decoder.zoom_;
  return frame;
}

// An empty result means no picture in this call: none was decoded, or no slot was free.
Result<std::optional<DisplayFrame>> decode_to_display_frame(GpuDecoder& decoder, std::span<const std::uint8_t> main,
                                                            std::span<const std::uint8_t> aux) {
  auto slot = decode_and_recombine(decoder, main, aux);
  if (!slot) return fail(slot);
  if (!*slot) return std::nullopt;
  auto frame = export_display_frame(decoder, **slot);
  if (!frame) return fail(frame);
  return std::optional<DisplayFrame>(std::move(*frame));
}

// Rebuilds a display frame from the pair the decoders last output, when the previous
// decode_and_recombine either showed that pair or skipped it for lack of a slot. last_pair_ is not
// cleared, so repeated calls each recombine the same pair into a new slot at the current zoom.
Result<std::optional<DisplayFrame>> recombine_last_frame(GpuDecoder& decoder) {
  if (!decoder.last_pair_) return std::nullopt;
  const auto main_surface = va::va_decoder_last_output(decoder.main_.decoder);
  // An output index past the imported list gives an empty result rather than an error.
  if (!main_surface || *main_surface >= decoder.main_.imported.size()) return std::nullopt;
  std::optional<std::size_t> aux_surface;
  if (decoder.aux_) {
    aux_surface = va::va_decoder_last_output(decoder.aux_->decoder);
    if (!aux_surface || *aux_surface >= decoder.aux_->imported.size()) return std::nullopt;
  }
  auto slot = decoder.take_slot();
  if (!slot) return fail(slot);
  if (!*slot) return std::nullopt;
  if (auto ok = decoder.recombine_into(**slot, *main_surface, aux_surface); !ok) return fail(ok);
  auto frame = export_display_frame(decoder, **slot);
  if (!frame) return fail(frame);
  return std::optional<DisplayFrame>(std::move(*frame));
}

// Returns the zoom now in effect, which may be smaller than requested or unchanged.
Result<std::uint32_t> set_output_zoom(GpuDecoder& decoder, std::uint32_t zoom) {
  GpuDecoder::Pool pool(decoder);
  return change_output_zoom(decoder.slots_, decoder.zoom_, zoom, decoder.max_dimension_, decoder.width_, decoder.height_,
                            pool);
}

// Probes the decode import path: a test surface is created, exported as a dmabuf and imported into
// Vulkan. The imported image is dropped at return, and only the modifier the export chose is
// reported. Fails as unsupported without a VA display.
Result<std::uint64_t> check_surface_import(const SharedGpuContext& context) {
  if (!context->va_display) return tl::unexpected(Error::unsupported("no VA-API display"));
  auto surface = va::create_va_surface(context->va_display, CHECK_WIDTH, CHECK_HEIGHT, va::SurfaceUsage::Decoder);
  if (!surface) return tl::unexpected(Error::va(surface.error()));
  auto exported = va::export_va_surface(*surface);
  if (!exported) return tl::unexpected(Error::va(exported.error()));
  auto imported = import_decoded_surface(context, *exported);
  if (!imported) return fail(imported);
  return exported->modifier;
}

Result<std::optional<std::vector<std::uint8_t>>> decode_and_read_back(GpuDecoder& decoder,
                                                                      std::span<const std::uint8_t> main,
                                                                      std::span<const std::uint8_t> aux) {
  auto slot = decode_and_recombine(decoder, main, aux);
  if (!slot) return fail(slot);
  if (!*slot) return std::nullopt;
  // The arithmetic is in size_t from the first factor, so a 1920x1080 stream at zoom 2 gives
  // 3840*2160*4 = 33177600 bytes without 32-bit overflow.
  const std::size_t length = std::size_t{decoder.width_} * decoder.height_ * decoder.zoom_ * decoder.zoom_ * 4;
  // Created once and kept; replace_pool drops it when the zoom, and with it the length, changes.
  if (!decoder.read_back_) {
    auto buffer = create_host_buffer(decoder.context_, length, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (!buffer) return fail(buffer);
    decoder.read_back_.emplace(std::move(*buffer));
  }
  // The slot is read but never handed out, so it stays free for the next call.
  GpuImage& image = decoder.pool_[**slot].image;
  auto copied = submit_commands(decoder.commands_, {}, {}, true, [&](VkCommandBuffer command_buffer) -> Result<void> {
    record_copy_image_to_buffer(image, command_buffer, decoder.read_back_->buffer());
    return {};
  });
  if (!copied) return fail(copied);
  // first(length) stays in bounds because the buffer was made with this length at the current
  // zoom.
  const auto bytes = decoder.read_back_->bytes().first(length);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace ovrin::vk
