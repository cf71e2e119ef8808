/*
 * Turns the parsed command line into SessionOptions, leaving every choice the flags leave open to
 * the library resolvers.
 */
#include "session/session_options.hpp"

#include <hypr-capture/render_node.hpp>
#include <ovrin-sw/video_tier.hpp>

namespace ovrin::server {

SessionOptions build_session_options(const Cli& cli) {
  SessionOptions options;
  options.target = hypr::wl::WlTarget{std::nullopt, cli.instance};
  std::optional<std::filesystem::path> explicit_node;
  if (cli.render_node) explicit_node = std::filesystem::path(*cli.render_node);
  // The target is filled first because the render-node choice depends on it.
  options.render_node = hypr::capture::choose_render_node(explicit_node, options.target);
  if (!cli.headless) options.output = cli.output.value_or("auto");
  // An absent flag becomes nullopt, so the resolver picks the tier itself.
  options.video = ovrin::sw::resolve_video_tier(cli.video ? std::optional<std::string_view>(*cli.video) : std::nullopt);
  options.capture =
      hypr::capture::resolve_capture_mode(cli.capture ? std::optional<std::string_view>(*cli.capture) : std::nullopt);
  options.bitrate = cli.bitrate;
  options.low_bandwidth = cli.low_bandwidth;
  options.full_chroma = cli.full_chroma;
  return options;
}

}  // namespace ovrin::server
