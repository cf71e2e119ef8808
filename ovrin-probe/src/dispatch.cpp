/*
 * Settles the probe environment from the command line and routes the parsed subcommand to its
 * check. resolve_env fixes the target, render node, encode tier and capture mode. run_command then
 * visits the command variant and gives each alternative its own options plus that environment.
 * run_all chains the read-only checks before a round trip that can fall back to the CPU tier.
 */
#include "dispatch.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <hypr-capture/render_node.hpp>

#include "bench.hpp"
#include "capture_checks.hpp"
#include "compositor_checks.hpp"
#include "env_checks.hpp"
#include "report.hpp"
#include "roundtrip.hpp"

namespace ovrin::probe {
namespace {

using ovrin::sw::VideoTier;

// Inherits every lambda's call operator, so one object can visit every alternative of the variant;
// C++20 aggregate deduction supplies the template arguments.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Only the render node and encode tier are set; every other option keeps RoundtripOptions'
// defaults.
RoundtripOptions all_roundtrip(const ProbeEnv& env, VideoTier tier) {
  RoundtripOptions options;
  options.render_node = env.render_node;
  options.encode = tier;
  return options;
}

ProbeResult<void> stream_client_missing(std::string_view name) {
  return fail(fmt::format("{} needs the stream client, which this build does not have", name));
}

}  // namespace

ProbeEnv resolve_env(const Cli& cli) {
  ProbeEnv env;
  env.target = {cli.display, cli.instance};
  // The render node choice is given both the --render-node value and the Wayland target.
  env.render_node = hypr::capture::choose_render_node(cli.render_node, env.target);
  env.tier = ovrin::sw::resolve_video_tier(cli.video);
  env.capture_mode = hypr::capture::resolve_capture_mode(cli.capture);
  return env;
}

ProbeResult<void> run_command(const ProbeCommand& command, const ProbeEnv& env) {
  // Built once here and shared by the capture and pipeline checks.
  const CaptureSetup capture{env.target, env.render_node, env.capture_mode};
  return std::visit(
      Overloaded{
          [&](const cmd::Protocols&) { return check_protocols(env.target); },
          [&](const cmd::Outputs&) { return check_outputs(env.target); },
          [&](const cmd::Permissions&) { return check_permissions(env.target); },
          [&](const cmd::Gpu&) { return check_gpu(env.render_node); },
          [&](const cmd::Surfaces& c) { return check_surfaces(env.render_node, c.width, c.height); },
          [&](const cmd::Roundtrip& c) {
            RoundtripOptions options;
            options.render_node = env.render_node;
            options.width = c.width;
            options.height = c.height;
            options.frames = c.frames;
            // The round trip is dual unless --single was given.
            options.dual = !c.single;
            options.bitrate = c.bitrate;
            options.adapt = c.adapt;
            options.encode = env.tier;
            // "gpu" selects the GPU decoder, and any other value selects the CPU one. Without
            // --decode, the default in RoundtripOptions stays.
            if (c.decode) options.decode = *c.decode == "gpu" ? VideoTier::Gpu : VideoTier::Cpu;
            options.frame_delay_ms = c.frame_delay_ms;
            return run_roundtrip(options);
          },
          [&](const cmd::Capture& c) { return check_capture(capture, c.output, c.png, c.cursor); },
          [&](const cmd::Input& c) { return check_input(env.target, c.output, c.text, c.click); },
          [&](const cmd::Pipeline& c) { return check_pipeline(capture, env.tier, c.output); },
          [&](const cmd::ServeTest&) { return stream_client_missing("serve-test"); },
          [&](const cmd::StreamBench&) { return stream_client_missing("stream-bench"); },
          [&](const cmd::Clipboard& c) { return check_clipboard(env.target, c.set, c.secs); },
          [&](const cmd::Keymap& c) { return check_keymap(env.target, c.secs, c.caps); },
          [&](const cmd::Bench& c) {
            // The benchmark reports no error, so it always succeeds.
            run_bench(c.iters);
            return ProbeResult<void>();
          },
          [&](const cmd::All&) { return run_all(env); },
      },
      command);
}

// Protocols, outputs and permissions stop the run at their first failure. A failed GPU open is
// reported as a FAIL line and the run continues on the CPU tier. A GPU round trip runs only when
// the tier is Gpu and the GPU opened: success returns at once, and failure is reported before the
// CPU round trip runs. With tier Cpu and a working GPU, only the CPU round trip runs.
ProbeResult<void> run_all(const ProbeEnv& env) {
  if (auto r = check_protocols(env.target); !r) return r;
  if (auto r = check_outputs(env.target); !r) return r;
  if (auto r = check_permissions(env.target); !r) return r;
  if (auto gpu = check_gpu(env.render_node); !gpu) {
    report_result(false, fmt::format("GPU tier unavailable ({}); the CPU pipeline will be used", gpu.error().message()));
  } else if (env.tier == VideoTier::Gpu) {
    auto trip = run_roundtrip(all_roundtrip(env, VideoTier::Gpu));
    if (trip) return trip;
    report_result(false,
                  fmt::format("GPU round trip failed ({}); the CPU pipeline will be used", trip.error().full_text()));
  }
  return run_roundtrip(all_roundtrip(env, VideoTier::Cpu));
}

}  // namespace ovrin::probe
