/*
 * Renders server messages as struct-like debug text, through one Describe overload per message
 * alternative, visited with std::visit. Small helpers give the shared pieces: enum names,
 * Some(...)/None for optionals, bracketed comma lists, and byte payloads shown only by their
 * length. Strings go through quoted_text and quoted_list. Nested records such as outputs, files
 * and rects are written in the same layout as the top-level message.
 */
#include "message_text.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quoted.hpp"

namespace ovrin::probe {
namespace {

namespace proto = ovrin::proto;
using proto::ServerMsg;

const char* codec_name(proto::VideoCodec codec) {
  // A value outside the four named codecs falls through the switch and shows as "?".
  switch (codec) {
    case proto::VideoCodec::RawBgra:
      return "RawBgra";
    case proto::VideoCodec::H264:
      return "H264";
    case proto::VideoCodec::H265:
      return "H265";
    case proto::VideoCodec::Av1:
      return "Av1";
  }
  return "?";
}

// Any tier other than Gpu prints as "Cpu".
const char* tier_name(proto::VideoTier tier) { return tier == proto::VideoTier::Gpu ? "Gpu" : "Cpu"; }

template <class T, class F>
std::string optional_text(const std::optional<T>& value, F&& show) {
  // Formats the contained value with `show`, so the same helper serves tiers, byte buffers and
  // integers.
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& show) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const auto& item : items) parts.push_back(show(item));
  // Items are joined with ", " inside brackets; an empty vector gives "[]".
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Only the length is shown, never the contents, e.g. "<1024 bytes>".
std::string bytes_text(const proto::Bytes& bytes) { return fmt::format("<{} bytes>", bytes.size()); }

std::string file_text(const proto::ClipboardFile& f) {
  // Literal braces are doubled so fmt prints them instead of reading them as replacement fields.
  return fmt::format("ClipboardFile {{ path: {}, size: {}, dir: {} }}", quoted_text(f.path), f.size, f.dir);
}

std::string output_text(const proto::OutputInfo& o) {
  return fmt::format("OutputInfo {{ name: {}, width: {}, height: {}, scale_milli: {} }}", quoted_text(o.name),
                     o.width, o.height, o.scale_milli);
}

// std::visit needs a callable overload for every alternative of the variant, so a new server
// message will not compile until it gets one here.
struct Describe {
  std::string operator()(const ServerMsg::HelloAck& m) const {
    return fmt::format(
        "HelloAck {{ version: {}, session: SessionInfo {{ headless: {}, output: {} }}, outputs: {}, features: {} }}",
        m.version, m.session.headless, quoted_text(m.session.output), list_text(m.outputs, output_text),
        quoted_list(m.features));
  }
  std::string operator()(const ServerMsg::StreamConfig& m) const {
    return fmt::format(
        "StreamConfig {{ codec: {}, chroma: {}, pipeline: {}, width: {}, height: {}, scale_milli: {}, extradata: {}, "
        "aux_extradata: {}, view_width: {}, view_height: {}, fps_cap: {} }}",
        codec_name(m.codec), chroma_name(m.chroma), optional_text(m.pipeline, tier_name), m.width, m.height,
        m.scale_milli, bytes_text(m.extradata), optional_text(m.aux_extradata, bytes_text), m.view_width,
        m.view_height, m.fps_cap);
  }
  // Damage rectangles use a local formatter, since only this message shows them.
  std::string operator()(const ServerMsg::VideoFrame& m) const {
    auto rect = [](const proto::Rect& r) {
      return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
    };
    return fmt::format(
        "VideoFrame {{ frame_id: {}, pts_us: {}, keyframe: {}, damage: {}, data_len: {}, aux_len: {} }}", m.frame_id,
        m.pts_us, m.keyframe, list_text(m.damage, rect), m.data_len, m.aux_len);
  }
  std::string operator()(const ServerMsg::CursorShape& m) const {
    return fmt::format("CursorShape {{ id: {}, width: {}, height: {}, hot_x: {}, hot_y: {}, argb_len: {} }}", m.id,
                       m.width, m.height, m.hot_x, m.hot_y, m.argb_len);
  }
  std::string operator()(const ServerMsg::CursorPos& m) const {
    return fmt::format("CursorPos {{ x: {}, y: {}, shape_id: {}, visible: {} }}", m.x, m.y, m.shape_id, m.visible);
  }
  // seen_server prints as Some(n) or None, with the number through std::to_string.
  std::string operator()(const proto::ClipboardOffer& m) const {
    return fmt::format("ClipboardOffer {{ serial: {}, mime_types: {}, files: {}, seen_server: {} }}", m.serial,
                       quoted_list(m.mime_types), list_text(m.files, file_text),
                       optional_text(m.seen_server, [](std::uint32_t v) { return std::to_string(v); }));
  }
  std::string operator()(const proto::ClipboardRequest& m) const {
    return fmt::format("ClipboardRequest {{ id: {}, serial: {}, item: {} }}", m.id, m.serial,
                       clipboard_item_text(m.item));
  }
  std::string operator()(const proto::ClipboardData& m) const {
    return fmt::format("ClipboardData {{ id: {}, offset: {}, data_len: {}, done: {} }}", m.id, m.offset, m.data_len,
                       m.done);
  }
  std::string operator()(const ServerMsg::Pong& m) const {
    return fmt::format("Pong {{ t: {}, server_now_ms: {} }}", m.t, m.server_now_ms);
  }
  std::string operator()(const ServerMsg::Error& m) const {
    // The field named `message` is shown under the label `text`.
    return fmt::format("Error {{ code: {}, text: {}, version: {} }}", m.code, quoted_text(m.message),
                       optional_text(m.version, [](std::uint16_t v) { return std::to_string(v); }));
  }
  std::string operator()(const proto::ClipboardAck& m) const {
    return fmt::format("ClipboardAck {{ id: {}, received: {} }}", m.id, m.received);
  }
  std::string operator()(const proto::ClipboardAbort& m) const {
    return fmt::format("ClipboardAbort {{ id: {} }}", m.id);
  }
  std::string operator()(const ServerMsg::Ping& m) const { return fmt::format("Ping {{ t: {} }}", m.t); }
};

}  // namespace

std::string server_msg_text(const ServerMsg& message) {
  // The message is visited as its underlying variant type, which is what std::visit accepts.
  return std::visit(Describe{}, static_cast<const proto::server_msg::Variant&>(message));
}

std::string clipboard_item_text(const proto::ClipboardItem& item) {
  // Anything that is not a Mime item is read as a File and shown by its index, e.g. File(2).
  if (const auto* mime = std::get_if<proto::ClipboardItem::Mime>(&item)) {
    return fmt::format("Mime({})", quoted_text(mime->mime_type));
  }
  return fmt::format("File({})", std::get<proto::ClipboardItem::File>(item).index);
}

const char* chroma_name(proto::ChromaMode chroma) {
  // As with codecs, an unlisted value gives "?".
  switch (chroma) {
    case proto::ChromaMode::Native444:
      return "Native444";
    case proto::ChromaMode::Dual420:
      return "Dual420";
    case proto::ChromaMode::Single420:
      return "Single420";
  }
  return "?";
}

}  // namespace ovrin::probe
