/*
 * Computes the session's decisions that need no connection: the capabilities the client announces,
 * the acceptance of the server's HelloAck version, a label for the video path, and whether a
 * cursor shape can be used. Only accept_hello_ack has a side effect, a debug log of the server's
 * features.
 */
#include "stream_state.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ovrin-proto/protocol.hpp>

#include "log_targets.hpp"

namespace ovrin::net {

proto::ClientCaps client_caps(bool gpu) {
  proto::ClientCaps caps;
  caps.codecs = {proto::VideoCodec::H264};
  caps.max_width = 3840;
  caps.max_height = 2160;
  caps.chroma = gpu ? std::vector{proto::ChromaMode::Dual420, proto::ChromaMode::Single420}
                    : std::vector{proto::ChromaMode::Single420};
  caps.features = proto::supported_features();
  return caps;
}

tl::expected<ServerHello, SessionError> accept_hello_ack(const proto::ServerMsg::HelloAck& ack) {
  // Version 0 means the server is the older side, and any version above PROTOCOL_VERSION means the
  // client is; every version from 1 up to PROTOCOL_VERSION is accepted.
  if (ack.version == 0) return tl::unexpected(SessionError::incompatible("Server version is too old"));
  if (ack.version > proto::PROTOCOL_VERSION) {
    return tl::unexpected(SessionError::incompatible("Client version is too old"));
  }
  log_net.debug("server features", ovrin::log::kv("features", fmt::format("{}", ack.features)));
  ServerHello hello;
  hello.headless = ack.session.headless;
  // Only an exact "lock-state" entry turns lock_state on; any other feature string is only logged.
  hello.lock_state = std::find(ack.features.begin(), ack.features.end(), "lock-state") != ack.features.end();
  return hello;
}

std::string pipeline_label(std::optional<proto::VideoTier> server, bool gpu_decoder) {
  const char* server_side = !server ? "?" : *server == proto::VideoTier::Gpu ? "GPU" : "CPU";
  return fmt::format("{}\u2192{}", server_side, gpu_decoder ? "GPU" : "CPU");
}

bool cursor_shape_well_formed(const proto::ServerMsg::CursorShape& shape) {
  if (shape.width < 1 || shape.width > 1024 || shape.height < 1 || shape.height > 1024) return false;
  // The product is taken in 64 bits; with both sides at most 1024 it is at most 4194304. argb_len
  // must match exactly, so 2x2 needs 16 bytes and 15 fails.
  return static_cast<std::uint64_t>(shape.width) * shape.height * 4 == shape.argb_len;
}

}  // namespace ovrin::net
