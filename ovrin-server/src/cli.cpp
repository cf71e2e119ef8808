#include "cli.hpp"

#include <charconv>

#include <ovrin-cli/cli.hpp>

namespace ovrin::server {
namespace {

// CLI11 would quietly wrap "-1" or accept "5M"-style suffixes for integers, so the
// bitrate goes through a strict decimal check of our own.
std::string check_bitrate(const std::string& text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) {
    return "must be an unsigned decimal integer from 0 to 4294967295, got '" + text + "'";
  }
  return {};
}

std::uint32_t to_bitrate(const std::string& text) {
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Serve a Hyprland session over the ovrin protocol", "ovrin-server"};
  app.set_version_flag("-V,--version", std::string("ovrin-server ") + server_version);

  Cli cli;
  std::string listen, output, instance, render_node, bitrate, video, capture;

  auto* stdio = app.add_flag("--stdio", cli.stdio,
                             "Serve over stdin/stdout (spawned by ssh). stdout carries the protocol");
  auto* listen_opt = app.add_option("--listen", listen, "Dev only: listen on a TCP address (no auth; localhost)")
                         ->type_name("LISTEN");
  auto* allow_remote = app.add_flag("--allow-remote", cli.allow_remote,
                                    "Allow an unauthenticated development listener on non-loopback addresses");
  auto* output_opt =
      app.add_option("--output", output,
                     "Mirror an existing output: a name like `DP-1`, or `auto` for the focused one (the default)")
          ->type_name("OUTPUT");
  auto* headless = app.add_flag(
      "--headless", cli.headless,
      "Create a dedicated headless output sized and scaled to the client window instead of mirroring");
  auto* instance_opt =
      app.add_option("--instance", instance, "Hyprland instance signature (default: newest)")->type_name("INSTANCE");
  auto* render_node_opt =
      app.add_option("--render-node", render_node, "DRM render node for Vulkan and GBM")->type_name("RENDER_NODE");
  app.add_flag("--low-bandwidth", cli.low_bandwidth, "Single 4:2:0 stream instead of 4:4:4 (lower bandwidth)");
  auto* bitrate_opt =
      app.add_option("--bitrate", bitrate,
                     "Maximum bitrate in bits per second (default: derived from size). The server adapts below "
                     "it when the link shows queueing")
          ->type_name("BITRATE")
          ->check(CLI::Validator(check_bitrate, "", ""));
  auto* video_opt = ovrin::cli::add_video_option(app, video);
  app.add_flag("--full-chroma", cli.full_chroma,
               "Keep dual-stream 4:4:4 colour on the CPU pipeline, which defaults to a single 4:2:0 stream to "
               "halve the encode work");
  auto* capture_opt =
      app.add_option("--capture", capture,
                     "Capture buffers: `auto` (dmabufs, falling back to wl_shm when the compositor offers no "
                     "dmabuf or the render node cannot allocate), `dmabuf` (never wl_shm) or `shm` (the "
                     "compositor reads each frame back into wl_shm; for a dmabuf that allocates but is never "
                     "filled, such as a VM's virtio-gpu, and takes the CPU video pipeline). Overrides the "
                     "OVRIN_CAPTURE environment variable")
          ->type_name("CAPTURE")
          ->check(CLI::IsMember({"auto", "dmabuf", "shm"}));

  stdio->excludes(listen_opt);
  allow_remote->needs(listen_opt);
  output_opt->excludes(headless);

  ovrin::cli::use_help_layout(app);
  // Every option at most once, flags included.
  ovrin::cli::once_each(app);

  if (auto status = ovrin::cli::parse(app, argc, argv, "ovrin-server [OPTIONS]")) return CliExit{*status};
  cli.listen = ovrin::cli::given(*listen_opt, listen);
  cli.output = ovrin::cli::given(*output_opt, output);
  cli.instance = ovrin::cli::given(*instance_opt, instance);
  cli.render_node = ovrin::cli::given(*render_node_opt, render_node);
  cli.video = ovrin::cli::given(*video_opt, video);
  cli.capture = ovrin::cli::given(*capture_opt, capture);
  if (bitrate_opt->count() > 0) cli.bitrate = to_bitrate(bitrate);
  return cli;
}

}  // namespace ovrin::server
