#pragma once
// From a parsed command line to one subcommand's outcome: the environment every check may
// need is settled once, then exactly one operation runs.

#include <filesystem>

#include <hypr-capture/mode.hpp>
#include <hypr-wl/target.hpp>
#include <ovrin-sw/video_tier.hpp>

#include "cli.hpp"
#include "error.hpp"

namespace ovrin::probe {

struct ProbeEnv {
  hypr::wl::WlTarget target;
  std::filesystem::path render_node;
  ovrin::sw::VideoTier tier = ovrin::sw::VideoTier::Gpu;
  hypr::capture::CaptureMode capture_mode = hypr::capture::CaptureMode::Auto;
};

// The target from --display and --instance; the render node, tier and capture mode from
// their options, else their environment variables, else the defaults.
[[nodiscard]] ProbeEnv resolve_env(const Cli& cli);

[[nodiscard]] ProbeResult<void> run_command(const ProbeCommand& command, const ProbeEnv& env);

// protocols, outputs, permissions and gpu, then the round trip on the GPU tier (when the
// tier is Gpu and the GPU opened) or on the CPU tier.
[[nodiscard]] ProbeResult<void> run_all(const ProbeEnv& env);

}  // namespace ovrin::probe
