#pragma once
// The client's Resize for a mirrored output: the request is clamped and remembered, and
// the output is fitted into the window (a mirrored output is never resized itself).

#include <ovrin-proto/client_msg.hpp>

#include "session/service.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server {

class MirroredResize final : public Takes<proto::ClientMsg::Resize> {
 public:
  MirroredResize(VideoStream& video, const proto::ClientCaps& caps) : video_(video), caps_(caps) {}

  DispatchOutcome take(proto::ClientMsg::Resize& msg) override;

 private:
  VideoStream& video_;
  const proto::ClientCaps& caps_;
};

}  // namespace ovrin::server
