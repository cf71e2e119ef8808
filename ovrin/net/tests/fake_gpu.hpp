#pragma once
// A GPU layer without a device: a context that opens (or not) as told, and a decoder that
// records what the session asks of it and hands out display frames on a release channel
// the test can read.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-vk/decode_pipeline.hpp>

#include "gpu_tier.hpp"

namespace ovrin::net::testing {

struct FakeGpuDecoderLog {
  std::vector<std::uint32_t> zooms;  // every set_output_zoom, in order
  std::size_t decodes = 0;
  std::size_t redraws = 0;
};

class FakeGpuDecoder final : public GpuPictureDecoder {
 public:
  explicit FakeGpuDecoder(std::shared_ptr<FakeGpuDecoderLog> log) : log_(std::move(log)) {}

  // What each decode answers, in order: a picture, none, or an error.
  enum class Outcome : std::uint8_t { Picture, Nothing, Error };
  std::deque<Outcome> outcomes;
  bool fail_zoom = false;
  bool fail_redraw = false;
  std::shared_ptr<vk::ReleaseChannel> releases = std::make_shared<vk::ReleaseChannel>();

  vk::Result<std::optional<GpuFrame>> decode(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    ++log_->decodes;
    const Outcome next = outcomes.empty() ? Outcome::Picture : outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    if (next == Outcome::Error) return tl::unexpected(vk::Error::unsupported("bad access unit"));
    if (next == Outcome::Nothing) return std::nullopt;
    last_pair_ = true;
    return frame();
  }
  vk::Result<std::uint32_t> set_output_zoom(std::uint32_t zoom) override {
    log_->zooms.push_back(zoom);
    if (fail_zoom) return tl::unexpected(vk::Error::unsupported("no memory for the display pool"));
    zoom_ = zoom;
    return zoom_;
  }
  vk::Result<std::optional<GpuFrame>> recombine_last_frame() override {
    ++log_->redraws;
    if (fail_redraw) return tl::unexpected(vk::Error::unsupported("device lost"));
    if (!last_pair_) return std::nullopt;
    return frame();
  }
  [[nodiscard]] std::uint32_t output_zoom() const override { return zoom_; }

 private:
  GpuFrame frame() {
    GpuFrame out(new vk::DisplayFrame);
    out->release = releases;
    out->slot = next_slot_++;
    out->zoom = zoom_;
    return out;
  }

  std::shared_ptr<FakeGpuDecoderLog> log_;
  std::uint32_t zoom_ = 1;
  std::uint64_t next_slot_ = 0;
  bool last_pair_ = false;
};

// Each step of the tier choice succeeds unless told otherwise; `opened` counts the
// attempts to open a context (none may happen when the window cannot show GPU pictures).
class FakeGpuTier final : public GpuTier {
 public:
  std::optional<std::string> open_error;
  bool decodes = true;
  std::optional<std::string> import_error;
  std::optional<std::string> decoder_error;
  mutable std::vector<std::string> opened;

  vk::Result<vk::SharedGpuContext> open_context(const std::string& render_node) const override {
    opened.push_back(render_node);
    if (open_error) return tl::unexpected(vk::Error::no_device(*open_error));
    auto context = std::make_shared<vk::GpuContext>();
    context->name = "Fake GPU";
    return context;
  }
  bool can_decode(const vk::GpuContext&) const override { return decodes; }
  vk::Result<void> check_surface_import(const vk::SharedGpuContext&) const override {
    if (import_error) return tl::unexpected(vk::Error::unsupported(*import_error));
    return {};
  }
  vk::Result<std::unique_ptr<GpuPictureDecoder>> new_decoder(const vk::SharedGpuContext&, bool, std::uint32_t,
                                                              std::uint32_t) const override {
    if (decoder_error) return tl::unexpected(vk::Error::unsupported(*decoder_error));
    return std::make_unique<FakeGpuDecoder>(std::make_shared<FakeGpuDecoderLog>());
  }
};

}  // namespace ovrin::net::testing
