#pragma once
// Messages from the server to the client.
//
//   std::vector<std::uint8_t> body;
//   encode_server_msg(ServerMsg::Ping{5}, body);          // 82 0C 81 05
//   auto msg = decode_server_msg(body);                    // DecodeResult<ServerMsg>
//   if (auto* ping = std::get_if<ServerMsg::Ping>(&*msg)) { ... }
//
// The order of the alternatives is the wire index of each variant.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <ovrin-proto/clipboard_messages.hpp>
#include <ovrin-proto/decode_error.hpp>
#include <ovrin-proto/wire_types.hpp>

namespace ovrin::proto {

namespace server_msg {

// The answer to `ClientMsg::Hello`.
struct HelloAck {
  std::uint16_t version = 0;
  SessionInfo session;
  std::vector<OutputInfo> outputs;
  std::vector<std::string> features;
  bool operator==(const HelloAck&) const = default;
};

// The parameters of the video that follows.
struct StreamConfig {
  VideoCodec codec = VideoCodec::H264;
  ChromaMode chroma = ChromaMode::Dual420;
  std::optional<VideoTier> pipeline;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale_milli = 0;
  Bytes extradata;
  std::optional<Bytes> aux_extradata;
  // The size at which the client shows the whole picture.
  std::uint32_t view_width = 0;
  std::uint32_t view_height = 0;
  std::uint32_t fps_cap = 0;
  bool operator==(const StreamConfig&) const = default;
};

// One encoded picture: `data_len` bytes of the main stream, then `aux_len` bytes of the
// aux stream follow as the frame's payload.
struct VideoFrame {
  std::uint64_t frame_id = 0;
  std::uint64_t pts_us = 0;
  bool keyframe = false;
  std::vector<Rect> damage;
  std::uint32_t data_len = 0;
  std::uint32_t aux_len = 0;
  bool operator==(const VideoFrame&) const = default;
};

// A cursor image; its `argb_len` bytes of ARGB pixels follow as the frame's payload.
struct CursorShape {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::uint32_t argb_len = 0;
  bool operator==(const CursorShape&) const = default;
};

struct CursorPos {
  double x = 0.0;
  double y = 0.0;
  std::uint32_t shape_id = 0;
  bool visible = false;
  bool operator==(const CursorPos&) const = default;
};

// The answer to `ClientMsg::Ping`.
struct Pong {
  std::uint64_t t = 0;
  std::uint64_t server_now_ms = 0;
  bool operator==(const Pong&) const = default;
};

// A failure report; see protocol.hpp for the codes.
struct Error {
  std::uint16_t code = 0;
  std::string message;
  std::optional<std::uint16_t> version;
  bool operator==(const Error&) const = default;
};

struct Ping {
  std::uint64_t t = 0;
  bool operator==(const Ping&) const = default;
};

using Variant = std::variant<HelloAck, StreamConfig, VideoFrame, CursorShape, CursorPos,
                             ClipboardOffer, ClipboardRequest, ClipboardData, Pong, Error,
                             ClipboardAck, ClipboardAbort, Ping>;

}  // namespace server_msg

struct ServerMsg : server_msg::Variant {
  using variant::variant;
  using HelloAck = server_msg::HelloAck;
  using StreamConfig = server_msg::StreamConfig;
  using VideoFrame = server_msg::VideoFrame;
  using CursorShape = server_msg::CursorShape;
  using CursorPos = server_msg::CursorPos;
  using ClipboardOffer = proto::ClipboardOffer;
  using ClipboardRequest = proto::ClipboardRequest;
  using ClipboardData = proto::ClipboardData;
  using Pong = server_msg::Pong;
  using Error = server_msg::Error;
  using ClipboardAck = proto::ClipboardAck;
  using ClipboardAbort = proto::ClipboardAbort;
  using Ping = server_msg::Ping;
};

// Appends one message to `out`. Writing into memory cannot fail.
void encode_server_msg(const ServerMsg& msg, std::vector<std::uint8_t>& out);

// Reads one message from the start of `body`; bytes after it are not examined.
[[nodiscard]] DecodeResult<ServerMsg> decode_server_msg(std::span<const std::uint8_t> body);

}  // namespace ovrin::proto
