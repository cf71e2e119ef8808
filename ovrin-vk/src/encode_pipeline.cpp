/*
 * Encodes frames on the GPU into one main stream and, when dual, one auxiliary stream, each
 * through a VA-API or Vulkan Video backend chosen from the context's abilities. A frame arrives
 * either as a dmabuf looked up in an import cache or as a BGRA picture uploaded through a host
 * buffer. One compute submission splits the frame into every stream's NV12 target, and each
 * stream's encode is then submitted before any is read back. Both streams share the encoder's
 * command context and its configured size and rate. split_into_va_surface runs the same split once
 * into a given VA surface with its own resources.
 */
#include "ovrin-vk/encode_pipeline.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ovrin-log/log.hpp>
#include <utility>

#include "log_targets.hpp"

namespace ovrin::vk {
namespace {

using ovrin::log::kv;

using StreamPending = std::variant<va::PendingEncode, PendingVkEncode>;

// One stream's coded bytes for a frame, and whether the encoder marked them a keyframe.
struct StreamUnit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

// Dereferences context->va_caps, so caps must be present; make_encoder_backend calls this only
// after VA reported it can encode.
Result<EncoderBackend> make_va_backend(const SharedGpuContext& context, const sw::EncoderConfig& config) {
  auto encoder = va::new_va_encoder(context->va_display, *context->va_caps, config);
  if (!encoder) return tl::unexpected(Error::va(encoder.error()));
  auto exported = va::export_va_surface(encoder->input);
  if (!exported) return tl::unexpected(Error::va(exported.error()));
  // The exported descriptors close with `exported` whatever the imports did.
  auto storage = import_nv12_surface(context, *exported, true);
  if (storage) return EncoderBackend{VaBackend{std::move(*encoder), std::move(*storage), std::nullopt, SplitPath::Storage}};
  log_pipeline.info("encoder input refuses STORAGE; the split is copied in", kv("error", storage.error().message()));
  // The fallback imports the input without STORAGE and adds a scratch storage image of the same
  // size; split_target's finish step then copies scratch into the input.
  auto input = import_nv12_surface(context, *exported, false);
  if (!input) return fail(input);
  auto scratch = create_storage_image(context, input->width, input->height);
  if (!scratch) return fail(scratch);
  return EncoderBackend{VaBackend{std::move(*encoder), std::move(*input), std::move(*scratch), SplitPath::Copy}};
}

Result<EncoderBackend> make_vulkan_video_backend(const SharedGpuContext& context, const sw::EncoderConfig& config,
                                                 std::uint32_t stream_index) {
  auto encoder = new_vk_video_encoder(context, config, stream_index);
  if (!encoder) return fail(encoder);
  const GpuImage& source = encoder->source_image();
  // The split writes this scratch image, and split_target's finish step copies it into the
  // encoder's source image.
  auto scratch = create_storage_image(context, source.width, source.height);
  if (!scratch) return fail(scratch);
  return EncoderBackend{VulkanVideoBackend{std::move(*encoder), std::move(*scratch)}};
}

Result<EncoderBackend> make_encoder_backend(const SharedGpuContext& context, const sw::EncoderConfig& config,
                                            std::uint32_t stream_index) {
  // The main stream passes stream_index 0 and the auxiliary 1; only the Vulkan Video encoder
  // receives it.
  const EncoderAbilities abilities = encoder_abilities(*context);
  if (choose_encoder_backend(abilities) == EncoderBackendKind::VulkanVideo) {
    return make_vulkan_video_backend(context, config, stream_index);
  }
  // Without either encoder the VA layer's own refusal is the answer.
  if (!abilities.va_can_encode) return tl::unexpected(abilities.va_can_encode.error());
  return make_va_backend(context, config);
}

// The split's target for one backend and the step that brings its output to the encoder.
SplitTarget split_target(EncoderBackend& backend) {
  // For a VA backend exactly one of scratch or surface is set: the split writes scratch when the
  // stream needs a copy, and the VA input directly otherwise.
  SplitTarget target;
  if (auto* va_backend = std::get_if<VaBackend>(&backend)) {
    if (va_backend->scratch) {
      target.scratch = &*va_backend->scratch;
    } else {
      target.surface = &va_backend->input;
    }
    // The lambda keeps a pointer into `backend`, so the target is valid only while that backend is
    // not moved or replaced; submit_encode uses it within the same call.
    target.finish = [va_backend](VkCommandBuffer command_buffer) -> Result<void> {
      GpuImage& input = va_backend->input;
      const GpuContext& gpu = *input.context;
      if (va_backend->scratch) {
        transition_image(*va_backend->scratch, command_buffer, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // The copy writes the input on the compute queue, so ownership comes over from the foreign
        // family first.
        transfer_image_ownership(input, command_buffer, gpu.foreign_family, gpu.compute_family,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        record_nv12_copy(gpu, command_buffer, *va_backend->scratch, input);
      }
      // The VA driver reads the input from the general layout on its own queue.
      transfer_image_ownership(input, command_buffer, gpu.compute_family, gpu.foreign_family,
                               VK_IMAGE_LAYOUT_GENERAL);
      return {};
    };
    return target;
  }
  auto& vk_backend = std::get<VulkanVideoBackend>(backend);
  target.scratch = &vk_backend.scratch;
  target.finish = [&vk_backend](VkCommandBuffer command_buffer) -> Result<void> {
    GpuImage& source = vk_backend.encoder.source_image();
    const GpuContext& gpu = *source.context;
    transition_image(vk_backend.scratch, command_buffer, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Marking the layout undefined lets the transition discard the old contents instead of
    // preserving them.
    source.layout = VK_IMAGE_LAYOUT_UNDEFINED;  // overwritten whole: no content to keep
    transition_image(source, command_buffer, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    record_nv12_copy(gpu, command_buffer, vk_backend.scratch, source);
    return {};
  };
  return target;
}

Result<StreamPending> submit_stream(EncoderBackend& backend, bool force_keyframe) {
  if (auto* va_backend = std::get_if<VaBackend>(&backend)) {
    auto pending = va::submit_va_encode(va_backend->encoder, force_keyframe);
    if (!pending) return tl::unexpected(Error::va(pending.error()));
    return StreamPending{std::move(*pending)};
  }
  auto pending = submit_vk_encode(std::get<VulkanVideoBackend>(backend).encoder, force_keyframe);
  if (!pending) return fail(pending);
  return StreamPending{*pending};
}

// `pending` must be the value submit_stream returned for this same backend. A mismatch breaks that
// invariant, so the function prints to stderr and aborts instead of returning an error.
Result<StreamUnit> finish_stream(EncoderBackend& backend, StreamPending pending) {
  if (auto* va_backend = std::get_if<VaBackend>(&backend)) {
    auto* va_pending = std::get_if<va::PendingEncode>(&pending);
    if (va_pending == nullptr) {
      std::fputs("a stream finishes what it submitted\n", stderr);
      std::abort();
    }
    auto coded = va::read_va_coded(va_backend->encoder, std::move(*va_pending));
    if (!coded) return tl::unexpected(Error::va(coded.error()));
    return StreamUnit{std::move(coded->bytes), coded->keyframe};
  }
  auto* vk_pending = std::get_if<PendingVkEncode>(&pending);
  if (vk_pending == nullptr) {
    std::fputs("a stream finishes what it submitted\n", stderr);
    std::abort();
  }
  auto unit = read_vk_encode(std::get<VulkanVideoBackend>(backend).encoder, *vk_pending);
  if (!unit) return fail(unit);
  return StreamUnit{std::move(unit->bytes), unit->keyframe};
}

// The buffer is exactly the span's length, and the copy fills it.
Result<HostBuffer> upload_buffer(const SharedGpuContext& context, std::span<const std::uint8_t> bytes) {
  auto buffer = create_host_buffer(context, bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!buffer) return buffer;
  std::memcpy(buffer->bytes().data(), bytes.data(), bytes.size());
  return buffer;
}

}  // namespace

// The cache's view of the GPU: dmabuf imports and the split's fence.
class GpuEncoder::Importer final : public ImageImporter<GpuImage> {
 public:
  explicit Importer(GpuEncoder& encoder) : encoder_(encoder) {}
  Result<GpuImage> import_image(const DmabufDesc& desc) override {
    return import_dmabuf_image(encoder_.context_, desc);
  }
  // Waits on the same command context the split submits to.
  Result<void> wait_idle() override { return encoder_.commands_.wait_idle(); }

 private:
  GpuEncoder& encoder_;
};

GpuEncoder::GpuEncoder(SharedGpuContext context, const sw::EncoderConfig& config, EncoderBackend main,
                       std::optional<EncoderBackend> aux, CommandContext commands, ComputePass split)
    : context_(std::move(context)),
      config_(config),
      commands_(std::move(commands)),
      split_(std::move(split)),
      main_(std::move(main)),
      aux_(std::move(aux)) {}

// Waits for queued split or copy work before the backends and images it uses are destroyed;
// skipped when the command context is empty.
GpuEncoder::~GpuEncoder() {
  if (commands_.context()) (void)commands_.wait_idle();
}

// Decided by the main stream's backend alone.
EncoderBackendKind GpuEncoder::backend() const {
  return std::holds_alternative<VaBackend>(main_) ? EncoderBackendKind::VaApi : EncoderBackendKind::VulkanVideo;
}

Result<GpuEncoder> new_gpu_encoder(SharedGpuContext context, const sw::EncoderConfig& config, bool dual) {
  // The size is checked before any backend is made, so an odd or zero size fails without touching
  // the GPU.
  if (auto ok = check_encode_size(config.width, config.height); !ok) return fail(ok);
  auto main = make_encoder_backend(context, config, 0);
  if (!main) return fail(main);
  std::optional<EncoderBackend> aux;
  if (dual) {
    auto made = make_encoder_backend(context, config, 1);
    if (!made) return fail(made);
    aux.emplace(std::move(*made));
  }
  auto commands = new_command_context(context, context->compute_family, context->compute_queue);
  if (!commands) return fail(commands);
  auto split = create_split_pass(context);
  if (!split) return fail(split);
  return GpuEncoder(std::move(context), config, std::move(*main), std::move(aux), std::move(*commands),
                    std::move(*split));
}

// Targets are rebuilt from the current backends on each call. Every stream's encode is submitted
// before the first is read back, and main is finished before aux. A failure of either stream fails
// the whole frame, and `keyframe` comes from the main stream only.
Result<sw::EncodedFrame> GpuEncoder::submit_encode(GpuImage& source, std::uint32_t transform,
                                                   bool force_keyframe) {
  const auto start = std::chrono::steady_clock::now();
  SplitTarget main_target = split_target(main_);
  std::optional<SplitTarget> aux_target;
  if (aux_) aux_target = split_target(*aux_);
  // One command buffer splits the source into both streams' targets.
  auto split = submit_commands(commands_, {}, {}, true, [&](VkCommandBuffer command_buffer) {
    return record_encoder_split(command_buffer, source, main_target, aux_target ? &*aux_target : nullptr, split_,
                                config_.width, config_.height, transform);
  });
  if (!split) return fail(split);
  const auto split_done = std::chrono::steady_clock::now();

  auto main_pending = submit_stream(main_, force_keyframe);
  if (!main_pending) return fail(main_pending);
  std::optional<StreamPending> aux_pending;
  if (aux_) {
    auto pending = submit_stream(*aux_, force_keyframe);
    if (!pending) return fail(pending);
    aux_pending.emplace(std::move(*pending));
  }
  const auto submitted = std::chrono::steady_clock::now();
  auto main_unit = finish_stream(main_, std::move(*main_pending));
  if (!main_unit) return fail(main_unit);
  sw::EncodedFrame frame;
  frame.main = std::move(main_unit->bytes);
  frame.keyframe = main_unit->keyframe;
  if (aux_) {
    auto aux_unit = finish_stream(*aux_, std::move(*aux_pending));
    if (!aux_unit) return fail(aux_unit);
    frame.aux = std::move(aux_unit->bytes);
  }
  const auto micros = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  };
  // phases_ records split, submit and read-back times in microseconds for the latest frame; a
  // failed frame leaves the previous values.
  phases_ = {micros(split_done - start), micros(submitted - split_done),
             micros(std::chrono::steady_clock::now() - submitted)};
  return frame;
}

Result<sw::EncodedFrame> encode_dmabuf_frame(GpuEncoder& encoder, std::uint64_t identity, const DmabufDesc& dmabuf,
                                             std::uint32_t transform, bool force_keyframe) {
  GpuEncoder::Importer importer(encoder);
  // `identity` keys the cache, so a dmabuf already seen under the same identity reuses its
  // imported image.
  auto image = encoder.cache_.find_or_import(identity, dmabuf, importer);
  if (!image) return fail(image);
  return encoder.submit_encode(**image, transform, force_keyframe);
}

void GpuEncoder::apply_rate() {
  // The same config reaches both streams: VA backends have it set on the encoder, and Vulkan Video
  // backends have it requested on the encoder state.
  for (EncoderBackend* backend : {&main_, aux_ ? &*aux_ : nullptr}) {
    if (backend == nullptr) continue;
    if (auto* va_backend = std::get_if<VaBackend>(backend)) {
      va::set_va_encoder_rate(va_backend->encoder, config_.bitrate, config_.framerate, config_.vbv_ms);
    } else {
      request_vk_rate(std::get<VulkanVideoBackend>(*backend).encoder.state(), config_.bitrate, config_.framerate,
                      config_.vbv_ms);
    }
  }
}

// Framerate and VBV keep their configured values.
void set_encoder_bitrate(GpuEncoder& encoder, std::uint32_t bitrate) {
  encoder.config_.bitrate = bitrate;
  encoder.apply_rate();
}

void set_encoder_rate(GpuEncoder& encoder, std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms) {
  encoder.config_.bitrate = bitrate;
  encoder.config_.framerate = framerate;
  encoder.config_.vbv_ms = vbv_ms;
  encoder.apply_rate();
}

Result<GpuImage> upload_bgra_picture(CommandContext& commands, std::span<const std::uint8_t> bgra,
                                     std::uint32_t width, std::uint32_t height) {
  // The copy reads a whole picture's worth from the buffer: a shorter span would have the
  // device read past it.
  if (const std::uint64_t expected = std::uint64_t{width} * height * 4; bgra.size() != expected) {
    // Example: 1920x1080 needs exactly 8294400 bytes, and longer spans are refused as well; the
    // product is formed in 64 bits so it cannot wrap.
    return tl::unexpected(
        Error::stream_size(fmt::format("picture of {} bytes for {}x{} BGRA", bgra.size(), width, height)));
  }
  auto buffer = upload_buffer(commands.context(), bgra);
  if (!buffer) return fail(buffer);
  auto image = create_bgra_image(commands.context(), width, height);
  if (!image) return fail(image);
  auto copied = submit_commands(commands, {}, {}, true, [&](VkCommandBuffer command_buffer) -> Result<void> {
    record_upload(*image, command_buffer, buffer->buffer());
    return {};
  });
  if (!copied) return fail(copied);
  return image;
}

Result<sw::EncodedFrame> upload_cpu_frame(GpuEncoder& encoder, std::span<const std::uint8_t> bgra,
                                          bool force_keyframe) {
  // Uses the encoder's configured size, so the picture must match it; the split runs with
  // transform 0.
  auto image = upload_bgra_picture(encoder.commands_, bgra, encoder.config_.width, encoder.config_.height);
  if (!image) return fail(image);
  // The split moves the picture on from the transfer-destination layout to shader reads.
  return encoder.submit_encode(*image, 0, force_keyframe);
}

// Tries a STORAGE import of the surface first, falls back to a plain import plus a scratch copy,
// and returns which path worked. It builds its own command context and split pass for this one
// submission.
Result<SplitPath> split_into_va_surface(SharedGpuContext context, const va::ExportedSurface& surface,
                                        std::span<const std::uint8_t> bgra, std::uint32_t width,
                                        std::uint32_t height) {
  SplitPath path = SplitPath::Storage;
  auto imported = import_nv12_surface(context, surface, true);
  if (!imported) {
    log_pipeline.info("surface import with STORAGE refused; using a copy", kv("error", imported.error().message()));
    imported = import_nv12_surface(context, surface, false);
    if (!imported) return fail(imported);
    path = SplitPath::Copy;
  }
  auto buffer = upload_buffer(context, bgra);
  if (!buffer) return fail(buffer);
  auto upload = create_bgra_image(context, width, height);
  if (!upload) return fail(upload);
  std::optional<GpuImage> scratch;
  // Only the copy path needs scratch, sized to the imported surface.
  if (path == SplitPath::Copy) {
    auto made = create_storage_image(context, imported->width, imported->height);
    if (!made) return fail(made);
    scratch.emplace(std::move(*made));
  }
  auto commands = new_command_context(context, context->compute_family, context->compute_queue);
  if (!commands) return fail(commands);
  auto split = create_split_pass(context);
  if (!split) return fail(split);
  auto submitted = submit_commands(*commands, {}, {}, true, [&](VkCommandBuffer command_buffer) {
    return record_split_into_surface(command_buffer, *upload, buffer->buffer(), *imported,
                                     scratch ? &*scratch : nullptr, *split, width, height);
  });
  if (!submitted) return fail(submitted);
  // Waiting for the queue before returning keeps the buffer, images and pass alive until the GPU
  // has finished with them.
  if (auto idle = commands->wait_idle(); !idle) return fail(idle);
  return path;
}

}  // namespace ovrin::vk
