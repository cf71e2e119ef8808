/*
 * Starts a capture thread for one check. It resolves the output name, fills a CaptureConfig with a
 * ring of three buffers, and connects the thread to a new event channel. It then requests the
 * first frame and returns the receiving end, the handle and the output name together.
 */
#include "capture_session.hpp"

#include "pictures.hpp"

namespace ovrin::probe {

ProbeResult<CaptureSession> start_capture_session(const CaptureSetup& setup, const std::optional<std::string>& output,
                                                  bool cursor, bool cpu_mappable) {
  // Fails here, before any thread starts, when no output matches.
  auto name = pick_output(setup.target, output);
  if (!name) return tl::unexpected(std::move(name.error()));
  hypr::capture::CaptureConfig config;
  config.output = *name;
  config.target = setup.target;
  config.render_node = setup.render_node.string();
  config.buffers = 3;
  config.mode = setup.mode;
  config.cursor = cursor;
  // Linear buffers are the ones the CPU can map.
  config.prefer_linear = cpu_mappable;
  auto [forward, events] = event_channel<hypr::capture::CaptureEvent>();
  auto handle = hypr::capture::start_capture(std::move(config), forward);
  if (!handle) return fail(handle.error());
  if (auto requested = handle->request_frame(); !requested) return fail(requested.error());
  return CaptureSession{std::move(events), std::move(*handle), *name};
}

}  // namespace ovrin::probe
