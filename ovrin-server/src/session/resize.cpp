/*
 * Handles Resize for a mirrored output: the clamped window size is remembered and the view is
 * fitted to it at once, with no compositor wait.
 */
#include "session/resize.hpp"

namespace ovrin::server {

DispatchOutcome MirroredResize::take(proto::ClientMsg::Resize& msg) {
  const auto request = clamp_resize_request(msg.width, msg.height, msg.scale, caps_.max_width, caps_.max_height);
  if (!request) return dispatch_outcome::Continue{};
  video_.remember_window(request->size);
  video_.fit_view_to_window(request->size, Clock::now());
  return dispatch_outcome::Continue{};
}

}  // namespace ovrin::server
