#include "setup.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <hypr-ipc/queries.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-va/fit.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

bool lists(const std::vector<proto::ChromaMode>& modes, proto::ChromaMode mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace

proto::ChromaMode wire_chroma(Chroma chroma) {
  return chroma == Chroma::Dual420 ? proto::ChromaMode::Dual420 : proto::ChromaMode::Single420;
}

tl::expected<hypr::ipc::HyprInstance, Failure> find_hyprland_instance(const SessionOptions& options) {
  auto instance = hypr::ipc::find_instance(options.target.instance);
  if (!instance) return tl::unexpected(Failure(instance.error().text()).context("find Hyprland instance"));
  return *instance;
}

tl::expected<ServedOutput, Failure> open_session_output(const hypr::ipc::HyprInstance& instance,
                                                        const std::optional<std::string>& choice) {
  if (!choice) {
    // Private headless outputs come with the desktop services; until then a --headless
    // session cannot start.
    return tl::unexpected(Failure("this build cannot create a headless output; mirror an output with --output"));
  }
  auto monitors = hypr::ipc::list_monitors(instance);
  if (!monitors) return tl::unexpected(Failure(monitors.error().text()).context("list monitors"));

  const hypr::ipc::Monitor* chosen = nullptr;
  if (*choice == "auto") {
    for (const auto& m : *monitors) {
      if (m.focused && !m.disabled) {
        chosen = &m;
        break;
      }
    }
    if (!chosen) {
      for (const auto& m : *monitors) {
        if (m.disabled) continue;
        if (!chosen || m.x < chosen->x || (m.x == chosen->x && m.y < chosen->y)) chosen = &m;
      }
    }
  } else {
    for (const auto& m : *monitors) {
      if (m.name == *choice) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen) return tl::unexpected(Failure("no output " + *choice));

  ServedOutput output;
  output.name = chosen->name;
  std::uint32_t w = chosen->width;
  std::uint32_t h = chosen->height;
  if ((chosen->transform & 1) != 0) std::swap(w, h);
  output.width = w & ~1u;
  output.height = h & ~1u;
  output.scale = chosen->scale;
  output.headless = false;
  return output;
}

TierChoice choose_video_tier(const SessionOptions& options) {
  if (options.video == proto::VideoTier::Cpu) {
    log_session.info("using the CPU video pipeline as requested");
    return TierChoice::Cpu;
  }
  if (options.capture == hypr::capture::CaptureMode::Shm) {
    log_session.info("using the CPU video pipeline for wl_shm capture");
    return TierChoice::Cpu;
  }
  struct stat st {};
  if (::stat(options.render_node.c_str(), &st) != 0) {
    log_session.warn("no render node; falling back to the CPU pipeline",
                     kv("render_node", options.render_node.string()));
    return TierChoice::Cpu;
  }
  log_session.warn("no usable GPU; falling back to the CPU pipeline",
                   kv("error", "this build has no GPU video pipeline"));
  return TierChoice::Cpu;
}

tl::expected<EncodePipeline, Failure> create_encode_pipeline(const SessionOptions& options,
                                                             const proto::ClientCaps& caps, const ServedOutput& output,
                                                             std::uint32_t frame_rate) {
  // The CPU tier prefers a single 4:2:0 stream unless full chroma is asked for.
  const bool prefer_single = options.low_bandwidth || !options.full_chroma;
  const bool dual_ok = lists(caps.chroma, proto::ChromaMode::Dual420);
  const bool single_ok = lists(caps.chroma, proto::ChromaMode::Single420);
  const Chroma chroma = dual_ok && (!prefer_single || !single_ok) ? Chroma::Dual420 : Chroma::Single420;

  const auto limit = encoder_limit(kCpuEncoderMax, Size{caps.max_width, caps.max_height});
  if (!limit) return tl::unexpected(Failure(std::string(kNoUsableDimensions)));
  const Size stream = ovrin::va::fit_to_encoder_max(output.width, output.height, limit->width, limit->height);
  if (stream != Size{output.width, output.height}) {
    log_session.info("scaling the stream to the encoder maximum", kv("width", stream.width),
                     kv("height", stream.height));
  }

  RateController controller(static_cast<std::uint64_t>(stream.width) * stream.height, stream_count(chroma),
                            options.bitrate);
  const EncoderRate rate = controller.encoder_rate(frame_rate);
  sw::EncoderConfig config{stream.width, stream.height, rate.bitrate, frame_rate, 250};

  auto encoder = sw::new_cpu_encoder(config, chroma == Chroma::Dual420);
  if (!encoder) return tl::unexpected(Failure(encoder.error().text()).context("create encoder"));
  return EncodePipeline{std::move(*encoder), std::move(controller), stream, *limit, config, chroma};
}

tl::expected<hypr::capture::CaptureHandle, Failure> start_session_capture(
    const SessionOptions& options, const ServedOutput& output, transport::UnboundedSender<CaptureItem> items) {
  hypr::capture::CaptureConfig config;
  config.output = output.name;
  config.render_node = options.render_node.string();
  config.target = options.target;
  config.buffers = 4;
  config.prefer_linear = true;
  config.linear_or_shm = true;  // the CPU tier reads every frame
  config.cursor = true;
  config.mode = options.capture;
  if (output.headless) config.limit = hypr::capture::CaptureLimit{8294400, 4096};

  // Runs on the capture thread; a closed channel drops the item (and returns any lease).
  auto forward = [items = std::move(items)](hypr::capture::CaptureEvent event) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          using hypr::capture::CaptureEvent;
          if constexpr (std::is_same_v<T, CaptureEvent::Frame>) {
            items.send(capture_item::Frame{std::move(e.lease)});
          } else if constexpr (std::is_same_v<T, CaptureEvent::CursorImage>) {
            items.send(capture_item::CursorImage{std::move(e.pixels), e.width, e.height, e.hot_x, e.hot_y});
          } else if constexpr (std::is_same_v<T, CaptureEvent::CursorPosition>) {
            items.send(capture_item::CursorPosition{static_cast<double>(e.x), static_cast<double>(e.y), e.visible});
          } else if constexpr (std::is_same_v<T, CaptureEvent::Stopped>) {
            items.send(capture_item::Stopped{});
          } else {
            items.send(capture_item::Failed{std::move(e.text)});
          }
        },
        event.value);
  };
  auto handle = hypr::capture::start_capture(std::move(config), std::move(forward));
  if (!handle) return tl::unexpected(Failure(handle.error().text()).context("start capture"));
  return std::move(*handle);
}

tl::expected<hypr::input::InputHandle, Failure> start_session_input(const SessionOptions& options,
                                                                    const ServedOutput& output,
                                                                    const std::string& keymap) {
  log_session.debug("client keymap", kv("bytes", keymap.size()));
  hypr::input::InputOptions input;
  input.output = output.name;
  input.target = options.target;
  if (!keymap.empty()) input.keymap = keymap;
  auto handle = hypr::input::spawn_input(std::move(input), [](std::optional<std::string>) {});
  if (!handle) return tl::unexpected(Failure(handle.error().text()).context("start input"));
  return std::move(*handle);
}

}  // namespace ovrin::server
