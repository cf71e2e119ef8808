#pragma once
// What one session is given, resolved once at start-up from the command line and the
// environment (OVRIN_VIDEO, OVRIN_CAPTURE, OVRIN_RENDER_NODE).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <hypr-capture/mode.hpp>
#include <hypr-wl/target.hpp>
#include <ovrin-proto/wire_types.hpp>

#include "cli.hpp"

namespace ovrin::server {

struct SessionOptions {
  std::filesystem::path render_node;
  hypr::wl::WlTarget target;          // display always absent; instance from --instance
  std::optional<std::string> output;  // absent: a private headless output; else a name or "auto"
  std::optional<std::uint32_t> bitrate;
  bool low_bandwidth = false;
  proto::VideoTier video = proto::VideoTier::Gpu;
  bool full_chroma = false;
  hypr::capture::CaptureMode capture = hypr::capture::CaptureMode::Auto;
};

// Call after logging is installed: the resolvers warn about unusable environment values.
// May ask the compositor for its main device to pick the render node; never fails.
[[nodiscard]] SessionOptions build_session_options(const Cli& cli);

}  // namespace ovrin::server
