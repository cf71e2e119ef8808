/*
 * Builds the server messages the session composes itself and turns clock readings and scales into
 * their wire form.
 */
#include "session/messages.hpp"

#include <chrono>
#include <cmath>

#include <ovrin-proto/protocol.hpp>

#include "numeric.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

proto::ServerMsg error_message(std::uint16_t code, std::string text) {
  return proto::ServerMsg::Error{code, std::move(text), proto::PROTOCOL_VERSION};
}

proto::ServerMsg host_ended_message() { return error_message(proto::ERROR_HOST_ENDED, kHostEnded); }

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives 0 instead of a negative count cast to a huge
  // unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint32_t scale_to_milli(float scale) {
  // Example: 1.25 gives 1250, and 1.3333 gives 1333.3, which rounds to 1333.
  const float milli = std::round(scale * 1000.0F);
  return saturate_u32(static_cast<double>(milli));
}

proto::ServerMsg::HelloAck base_hello_ack() {
  proto::ServerMsg::HelloAck ack;
  ack.version = proto::PROTOCOL_VERSION;
  ack.features = proto::supported_features();
  return ack;
}

void add_output_to_hello_ack(proto::ServerMsg::HelloAck& ack, const ServedOutput& output) {
  // The session info and the single output entry carry the same name, so the client can match the
  // two.
  ack.session = proto::SessionInfo{output.headless, output.name};
  ack.outputs.push_back(proto::OutputInfo{output.name, output.width, output.height, scale_to_milli(output.scale)});
}

proto::ServerMsg build_stream_config(const StreamShape& shape, const ServedOutput& output) {
  proto::ServerMsg::StreamConfig config;
  config.codec = proto::VideoCodec::H264;
  config.chroma = shape.chroma;
  config.pipeline = shape.pipeline;
  config.width = shape.width;
  config.height = shape.height;
  // The scale is worked out from the stream width against the output width, since the stream may
  // be smaller than the output.
  config.scale_milli = stream_scale_milli(shape.width, output.scale, output.width);
  config.view_width = shape.view_width;
  config.view_height = shape.view_height;
  config.fps_cap = shape.fps_cap;
  return config;
}

}  // namespace ovrin::server
