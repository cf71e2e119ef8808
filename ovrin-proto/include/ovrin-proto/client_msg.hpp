#pragma once
// Messages from the client to the server.
//
//   std::vector<std::uint8_t> body;
//   encode_client_msg(ClientMsg::Key{30, true}, body);
//   auto msg = decode_client_msg(body);                    // DecodeResult<ClientMsg>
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

enum class ScrollAxis : std::uint8_t { Vertical = 0, Horizontal = 1 };

// What the client can decode and show. Codecs and chroma modes this build does not
// know are dropped from the lists while reading.
struct ClientCaps {
  std::vector<VideoCodec> codecs;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::vector<ChromaMode> chroma;
  std::vector<std::string> features;
  bool operator==(const ClientCaps&) const = default;
};

namespace client_msg {

// The first message of every connection; `keymap` is XKB keymap text.
struct Hello {
  std::uint16_t version = 0;
  std::string keymap;
  ClientCaps caps;
  bool operator==(const Hello&) const = default;
};

// The size of the client's view in pixels and its scale factor.
struct Resize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0F;
  bool operator==(const Resize&) const = default;
};

// `keycode` is the evdev key code (the client's hardware keycode minus 8).
struct Key {
  std::uint32_t keycode = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};

// Absolute pointer position in the served output's coordinates.
struct PointerMotion {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PointerMotion&) const = default;
};

struct PointerButton {
  std::uint32_t button = 0;
  bool pressed = false;
  bool operator==(const PointerButton&) const = default;
};

// `discrete` holds whole wheel steps when the scroll comes from a wheel.
struct PointerAxis {
  ScrollAxis axis = ScrollAxis::Vertical;
  double value = 0.0;
  std::optional<std::int32_t> discrete;
  bool stop = false;
  bool operator==(const PointerAxis&) const = default;
};

struct FrameAck {
  std::uint64_t frame_id = 0;
  std::uint64_t decoded_at_ms = 0;
  bool operator==(const FrameAck&) const = default;
};

struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};

struct Ping {
  std::uint64_t t = 0;
  bool operator==(const Ping&) const = default;
};

// Asks the server to end the session without an error.
struct Goodbye {
  bool operator==(const Goodbye&) const = default;
};

// The client keyboard's keymap changed (XKB keymap text).
struct Keymap {
  std::string keymap;
  bool operator==(const Keymap&) const = default;
};

// The answer to `ServerMsg::Ping`.
struct Pong {
  std::uint64_t t = 0;
  bool operator==(const Pong&) const = default;
};

// Caps Lock and Num Lock; sent only to a server that lists the feature "lock-state".
struct Locks {
  bool caps = false;
  bool num = false;
  bool operator==(const Locks&) const = default;
};

using Variant = std::variant<Hello, Resize, Key, PointerMotion, PointerButton, PointerAxis,
                             FrameAck, RequestKeyframe, ClipboardOffer, ClipboardRequest,
                             ClipboardData, Ping, Goodbye, ClipboardAck, ClipboardAbort, Keymap,
                             Pong, Locks>;

}  // namespace client_msg

struct ClientMsg : client_msg::Variant {
  using variant::variant;
  using Hello = client_msg::Hello;
  using Resize = client_msg::Resize;
  using Key = client_msg::Key;
  using PointerMotion = client_msg::PointerMotion;
  using PointerButton = client_msg::PointerButton;
  using PointerAxis = client_msg::PointerAxis;
  using FrameAck = client_msg::FrameAck;
  using RequestKeyframe = client_msg::RequestKeyframe;
  using ClipboardOffer = proto::ClipboardOffer;
  using ClipboardRequest = proto::ClipboardRequest;
  using ClipboardData = proto::ClipboardData;
  using Ping = client_msg::Ping;
  using Goodbye = client_msg::Goodbye;
  using ClipboardAck = proto::ClipboardAck;
  using ClipboardAbort = proto::ClipboardAbort;
  using Keymap = client_msg::Keymap;
  using Pong = client_msg::Pong;
  using Locks = client_msg::Locks;
};

// Appends one message to `out`. Writing into memory cannot fail.
void encode_client_msg(const ClientMsg& msg, std::vector<std::uint8_t>& out);

// Reads one message from the start of `body`; bytes after it are not examined.
[[nodiscard]] DecodeResult<ClientMsg> decode_client_msg(std::span<const std::uint8_t> body);

// The first message of a connection came with another protocol version.
struct VersionMismatch {
  std::uint16_t version = 0;
  bool operator==(const VersionMismatch&) const = default;
};

using FirstClientMsg = std::variant<ClientMsg::Hello, VersionMismatch>;

// Reads a connection's first message: a `Hello`, or the client's version when it is not
// ours (whatever the rest of the body holds). Any other message fails with
// "expected Hello".
[[nodiscard]] DecodeResult<FirstClientMsg> decode_first_client_msg(
    std::span<const std::uint8_t> body);

}  // namespace ovrin::proto
