/*
 * Specializes the codec's trait templates for each protocol type. EnumTable gives an enumeration
 * its error name and its number of values. Table gives a record its name and a tuple of
 * field(name, member pointer) entries. TaggedTable names a message or item family and ties it to
 * the std::variant whose alternatives it carries. As the byte tests show, a record travels as a
 * CBOR array in its tuple's order: Resize{8, 6, 1.5F} is 83 08 06 FA 3F C0 00 00. Reordering
 * entries therefore changes the wire format and the indexes in missing-value errors.
 */
#pragma once
// Every wire type's name and fields in wire order. The names build the labels of
// missing-value errors ("ServerMsg::Ping::t", "Rect::height"), so they are the wire
// names, not necessarily the C++ member names.

#include <tuple>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/clipboard_messages.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-proto/wire_types.hpp>

#include "wire_codec.hpp"

namespace ovrin::proto::wire {

// ------------------------------------------------------------------- enumerations

template <>
struct EnumTable<VideoCodec> {
  // Used as the detail of unknown-value errors, after the position, as in "unknown enum variant 2
  // at position 3: ScrollAxis".
  static constexpr std::string_view name = "VideoCodec";
  // Number of known values; the tests decode 0 up to count minus one into the enumeration. A
  // VideoCodec of 9 lies beyond this count and is dropped from a ClientCaps codec list rather than
  // refused.
  static constexpr std::int64_t count = 4;
};
template <>
struct EnumTable<ChromaMode> {
  static constexpr std::string_view name = "ChromaMode";
  static constexpr std::int64_t count = 3;
};
template <>
struct EnumTable<VideoTier> {
  static constexpr std::string_view name = "VideoTier";
  static constexpr std::int64_t count = 2;
};
template <>
struct EnumTable<ScrollAxis> {
  static constexpr std::string_view name = "ScrollAxis";
  // A standalone ScrollAxis of 2 reaches this count and fails with "unknown enum variant 2",
  // unlike unknown entries in the ClientCaps lists, which are only dropped.
  static constexpr std::int64_t count = 2;
};

// ------------------------------------------------------------------------ records

template <>
struct Table<SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  // Entry order is array order: headless is element 0 and output element 1. A short array reports
  // the first absent entry by this index and its wire name.
  static constexpr auto fields = std::tuple{
      field("headless", &SessionInfo::headless),
      field("output", &SessionInfo::output),
  };
};
template <>
struct Table<OutputInfo> {
  static constexpr std::string_view name = "OutputInfo";
  static constexpr auto fields = std::tuple{
      field("name", &OutputInfo::name),
      field("width", &OutputInfo::width),
      field("height", &OutputInfo::height),
      field("scale_milli", &OutputInfo::scale_milli),
  };
};
template <>
struct Table<Rect> {
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields = std::tuple{
      field("x", &Rect::x),
      field("y", &Rect::y),
      field("width", &Rect::width),
      field("height", &Rect::height),
  };
};
template <>
struct Table<ClipboardFile> {
  static constexpr std::string_view name = "ClipboardFile";
  static constexpr auto fields = std::tuple{
      field("path", &ClipboardFile::path),
      field("size", &ClipboardFile::size),
      field("dir", &ClipboardFile::dir),
  };
};
template <>
struct Table<ClientCaps> {
  static constexpr std::string_view name = "ClientCaps";
  // codecs and chroma are lists of enumeration values, and decoding keeps only values this build
  // knows. In the tests, codecs [1, 9] and chroma [7, 1, -1] each shrink to a single entry.
  // features is last, so a four-element array fails as missing value at index 4
  // (ClientCaps::features).
  static constexpr auto fields = std::tuple{
      field("codecs", &ClientCaps::codecs),
      field("max_width", &ClientCaps::max_width),
      field("max_height", &ClientCaps::max_height),
      field("chroma", &ClientCaps::chroma),
      field("features", &ClientCaps::features),
  };
};

// ----------------------------------------------------------------- ClipboardItem

template <>
struct Table<clipboard_item::Mime> {
  static constexpr std::string_view name = "Mime";
  // A one-field record whose only entry is labelled _0. Inside a ClipboardRequest it follows the
  // item's tag as a one-element array.
  static constexpr auto fields = std::tuple{field("_0", &clipboard_item::Mime::mime_type)};
};
template <>
struct Table<clipboard_item::File> {
  static constexpr std::string_view name = "File";
  static constexpr auto fields = std::tuple{field("_0", &clipboard_item::File::index)};
};
template <>
struct TaggedTable<ClipboardItem> {
  // A ClipboardItem is written as a two-element array of a tag and the chosen alternative's body,
  // with alternatives from ClipboardItem::variant. In the tests, tag 5 is refused as "unknown enum
  // variant 5 ... : ClipboardItem".
  static constexpr std::string_view name = "ClipboardItem";
  using Base = ClipboardItem::variant;
};

// ------------------------------------------------- clipboard messages (both sets)

template <>
struct Table<ClipboardOffer> {
  static constexpr std::string_view name = "ClipboardOffer";
  // seen_server is optional; the tests build offers with std::nullopt there. Absent optionals go
  // out as CBOR null (F6), as the PointerAxis bytes show.
  static constexpr auto fields = std::tuple{
      field("serial", &ClipboardOffer::serial),
      field("mime_types", &ClipboardOffer::mime_types),
      field("files", &ClipboardOffer::files),
      field("seen_server", &ClipboardOffer::seen_server),
  };
};
template <>
struct Table<ClipboardRequest> {
  static constexpr std::string_view name = "ClipboardRequest";
  static constexpr auto fields = std::tuple{
      field("id", &ClipboardRequest::id),
      field("serial", &ClipboardRequest::serial),
      field("item", &ClipboardRequest::item),
  };
};
template <>
struct Table<ClipboardData> {
  static constexpr std::string_view name = "ClipboardData";
  static constexpr auto fields = std::tuple{
      field("id", &ClipboardData::id),
      field("offset", &ClipboardData::offset),
      field("data_len", &ClipboardData::data_len),
      field("done", &ClipboardData::done),
  };
};
template <>
struct Table<ClipboardAck> {
  static constexpr std::string_view name = "ClipboardAck";
  static constexpr auto fields = std::tuple{
      field("id", &ClipboardAck::id),
      field("received", &ClipboardAck::received),
  };
};
template <>
struct Table<ClipboardAbort> {
  static constexpr std::string_view name = "ClipboardAbort";
  static constexpr auto fields = std::tuple{field("id", &ClipboardAbort::id)};
};

// --------------------------------------------------------------------- ServerMsg

template <>
struct Table<server_msg::HelloAck> {
  using T = server_msg::HelloAck;
  static constexpr std::string_view name = "HelloAck";
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("session", &T::session),
      field("outputs", &T::outputs),
      field("features", &T::features),
  };
};
template <>
struct Table<server_msg::StreamConfig> {
  using T = server_msg::StreamConfig;
  static constexpr std::string_view name = "StreamConfig";
  // Eleven entries, so a StreamConfig body is an eleven-element array in exactly this order.
  static constexpr auto fields = std::tuple{
      field("codec", &T::codec),
      field("chroma", &T::chroma),
      field("pipeline", &T::pipeline),
      field("width", &T::width),
      field("height", &T::height),
      field("scale_milli", &T::scale_milli),
      field("extradata", &T::extradata),
      field("aux_extradata", &T::aux_extradata),
      field("view_width", &T::view_width),
      field("view_height", &T::view_height),
      field("fps_cap", &T::fps_cap),
  };
};
template <>
struct Table<server_msg::VideoFrame> {
  using T = server_msg::VideoFrame;
  static constexpr std::string_view name = "VideoFrame";
  static constexpr auto fields = std::tuple{
      field("frame_id", &T::frame_id),
      field("pts_us", &T::pts_us),
      field("keyframe", &T::keyframe),
      field("damage", &T::damage),
      field("data_len", &T::data_len),
      field("aux_len", &T::aux_len),
  };
};
template <>
struct Table<server_msg::CursorShape> {
  using T = server_msg::CursorShape;
  static constexpr std::string_view name = "CursorShape";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("width", &T::width),
      field("height", &T::height),
      field("hot_x", &T::hot_x),
      field("hot_y", &T::hot_y),
      field("argb_len", &T::argb_len),
  };
};
template <>
struct Table<server_msg::CursorPos> {
  using T = server_msg::CursorPos;
  static constexpr std::string_view name = "CursorPos";
  static constexpr auto fields = std::tuple{
      field("x", &T::x),
      field("y", &T::y),
      field("shape_id", &T::shape_id),
      field("visible", &T::visible),
  };
};
template <>
struct Table<server_msg::Pong> {
  using T = server_msg::Pong;
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{
      field("t", &T::t),
      field("server_now_ms", &T::server_now_ms),
  };
};
template <>
struct Table<server_msg::Error> {
  using T = server_msg::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{
      field("code", &T::code),
      field("message", &T::message),
      field("version", &T::version),
  };
};
template <>
struct Table<server_msg::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("t", &server_msg::Ping::t)};
};
template <>
struct TaggedTable<ServerMsg> {
  // Names the ServerMsg family for errors and ties it to server_msg::Variant, whose alternatives
  // use the Tables in this section.
  static constexpr std::string_view name = "ServerMsg";
  using Base = server_msg::Variant;
};

// --------------------------------------------------------------------- ClientMsg

template <>
struct Table<client_msg::Hello> {
  using T = client_msg::Hello;
  static constexpr std::string_view name = "Hello";
  // version must stay the first entry. decode_first_client_msg reports a version mismatch from
  // element 0 alone, even for 82 00 81 00, where keymap and caps are absent.
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("keymap", &T::keymap),
      field("caps", &T::caps),
  };
};
template <>
struct Table<client_msg::Resize> {
  using T = client_msg::Resize;
  static constexpr std::string_view name = "Resize";
  // scale is a float and goes out as f32 (FA). The decoder refuses an f64 in its place rather than
  // narrowing it.
  static constexpr auto fields = std::tuple{
      field("width", &T::width),
      field("height", &T::height),
      field("scale", &T::scale),
  };
};
template <>
struct Table<client_msg::Key> {
  using T = client_msg::Key;
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::tuple{
      field("keycode", &T::keycode),
      field("pressed", &T::pressed),
  };
};
template <>
struct Table<client_msg::PointerMotion> {
  using T = client_msg::PointerMotion;
  static constexpr std::string_view name = "PointerMotion";
  static constexpr auto fields = std::tuple{
      field("x", &T::x),
      field("y", &T::y),
  };
};
template <>
struct Table<client_msg::PointerButton> {
  using T = client_msg::PointerButton;
  static constexpr std::string_view name = "PointerButton";
  static constexpr auto fields = std::tuple{
      field("button", &T::button),
      field("pressed", &T::pressed),
  };
};
template <>
struct Table<client_msg::PointerAxis> {
  using T = client_msg::PointerAxis;
  static constexpr std::string_view name = "PointerAxis";
  // discrete is optional. It is written as null (F6) when empty, or as a CBOR integer otherwise,
  // such as the single byte 21 for -2.
  static constexpr auto fields = std::tuple{
      field("axis", &T::axis),
      field("value", &T::value),
      field("discrete", &T::discrete),
      field("stop", &T::stop),
  };
};
template <>
struct Table<client_msg::FrameAck> {
  using T = client_msg::FrameAck;
  static constexpr std::string_view name = "FrameAck";
  // Both entries are required: a one-element array fails as missing value at index 1
  // (ClientMsg::FrameAck::decoded_at_ms).
  static constexpr auto fields = std::tuple{
      field("frame_id", &T::frame_id),
      field("decoded_at_ms", &T::decoded_at_ms),
  };
};
template <>
struct Table<client_msg::RequestKeyframe> {
  static constexpr std::string_view name = "RequestKeyframe";
  // No entries, so it is encoded as an empty array (80). Decoding accepts any one complete item in
  // its place, such as A0 or F6.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Table<client_msg::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("t", &client_msg::Ping::t)};
};
template <>
struct Table<client_msg::Goodbye> {
  static constexpr std::string_view name = "Goodbye";
  // Like RequestKeyframe, an empty body; even a nested indefinite list in its place is read and
  // discarded, provided it is complete.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Table<client_msg::Keymap> {
  static constexpr std::string_view name = "Keymap";
  static constexpr auto fields = std::tuple{field("keymap", &client_msg::Keymap::keymap)};
};
template <>
struct Table<client_msg::Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field("t", &client_msg::Pong::t)};
};
template <>
struct Table<client_msg::Locks> {
  using T = client_msg::Locks;
  // Two booleans in this order, so Locks{true, false} is written as 82 F5 F4.
  static constexpr std::string_view name = "Locks";
  static constexpr auto fields = std::tuple{
      field("caps", &T::caps),
      field("num", &T::num),
  };
};
template <>
struct TaggedTable<ClientMsg> {
  // A ClientMsg is written as a two-element array of the alternative's tag and its body, with
  // alternatives from client_msg::Variant. The tests show RequestKeyframe as 07 and Goodbye as 0C.
  // They refuse tag 18 as "unknown enum variant 18 at position 1: ClientMsg".
  static constexpr std::string_view name = "ClientMsg";
  using Base = client_msg::Variant;
};

}  // namespace ovrin::proto::wire
