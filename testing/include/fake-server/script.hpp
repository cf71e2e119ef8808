#pragma once
// What a fake ovrin-server does on each connection: a list of steps run in order while
// every client message is recorded. After the last step it keeps recording until the
// client closes.
//
//   Script script{{step::WaitFor{"Hello"}, step::Send{hello_ack()}, step::Send{stream_config(1920, 1080)},
//                  step::Send{ServerMsg::Error{257, "bye"}}}};
//
// The same steps as text, one a line (see parse_script):
//   wait Hello
//   hello-ack
//   stream-config width=1920 height=1080
//   error 257 bye

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ovrin-proto/server_msg.hpp>
#include <tl/expected.hpp>

namespace ovrin::testing {

namespace step {

// One message and its payload.
struct Send {
  proto::ServerMsg msg;
  std::vector<std::uint8_t> payload;
};
// A frame with an arbitrary body, e.g. a message kind no build knows.
struct SendBody {
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> payload;
};
// Until `count` client messages of `type` ("Hello", "FrameAck", ...) have arrived on this
// connection; the script ends when the client closes first.
struct WaitFor {
  std::string type;
  std::size_t count = 1;
};
struct Sleep {
  std::chrono::milliseconds duration{0};
};
// Closes the connection both ways.
struct Close {};
// Stops writing (the client reads the end of the stream) and goes on reading.
struct HalfClose {};
// Stops reading and stays silent with the stream open: over pipes (--stdio) the
// client's writes then fail.
struct CloseRead {};
// Stops reading with the stream open and goes on with the script: once the buffers on the
// way are full the client's writes wait. The connection ends with the script.
struct StopReading {};
// `send`, `count` times in a row as fast as the client takes them (until it goes).
struct Flood {
  Send send;
  std::uint64_t count = 0;
};
// Answers the connection's next ClipboardRequest with `len` bytes of 'a' as an honest
// server would: chunks of 262144 bytes with at most four unacknowledged, then an empty
// final chunk. Stops when the client aborts the transfer or goes.
struct ServeClipboard {
  std::uint64_t len = 0;
};
// Does nothing more while the client stays connected.
struct Stall {};
// Waits until the test calls FakeServer::release (once per Hold).
struct Hold {};

enum class Pattern : std::uint8_t {
  Quadrants,  // four colours, moving by a pixel a frame
  Border,     // a one-pixel white border on black
  Counter,    // hypr-sim's moving picture with the frame number painted in
};

// `count` H.264 frames of a pattern, encoded with the CPU tier's encoder and sent at `fps`.
// The encoder lives on while the size and chroma mode stay, so a later Video step goes on
// with P frames; a new one starts with a keyframe. The frame number (painted by Counter)
// counts every frame of the connection.
struct Video {
  Pattern pattern = Pattern::Counter;
  proto::ChromaMode chroma = proto::ChromaMode::Single420;
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t count = 1;
  std::uint32_t fps = 60;
  std::optional<std::uint32_t> corrupt;  // this frame (0 = the first of the step) is garbled
  std::uint32_t keyframe_every = 0;      // forces a keyframe every N frames of the connection
};

}  // namespace step

using Step = std::variant<step::Send, step::SendBody, step::WaitFor, step::Sleep, step::Close, step::HalfClose,
                          step::CloseRead, step::StopReading, step::Flood, step::ServeClipboard, step::Stall,
                          step::Hold, step::Video>;

struct Script {
  std::vector<Step> steps;
};

// A HelloAck of protocol version `version` naming the output "DP-1".
[[nodiscard]] proto::ServerMsg::HelloAck hello_ack(std::uint16_t version = 1,
                                                   std::vector<std::string> features = {"lock-state"},
                                                   bool headless = false);
// A CPU-tier H.264 stream whose view is the stream's own size at scale 1, 60 fps.
[[nodiscard]] proto::ServerMsg::StreamConfig stream_config(std::uint32_t width, std::uint32_t height,
                                                           proto::ChromaMode chroma = proto::ChromaMode::Single420);
// A cursor shape of `width` x `height` whose `argb_len` is `argb_len`, with that many
// payload bytes (a client skips them when the shape is malformed).
[[nodiscard]] step::Send cursor_shape(std::uint32_t width, std::uint32_t height, std::uint32_t argb_len);
// A clipboard chunk of `len` bytes.
[[nodiscard]] step::Send clipboard_data(std::uint32_t len);
// A frame of a message kind no build knows (variant index 200).
[[nodiscard]] step::SendBody unknown_kind();

// The text form, one step a line; '#' starts a comment:
//   wait TYPE [COUNT] | sleep MS | close | half-close | close-read | stop-reading | stall | hold
//   flood COUNT STEP (STEP: any step below that sends one message)
//   hello-ack [version=V] [features=A,B] [headless=1]
//   stream-config [width=W] [height=H] [chroma=Single420|Dual420|Native444] [pipeline=gpu|cpu|none]
//                 [view=WxH] [fps=N] [scale=MILLI]
//   error CODE TEXT | ping T | cursor-shape W H [argb_len=N] | cursor-pos X Y
//   clipboard-data LEN | serve-clipboard LEN | unknown-kind
//   video [pattern=quadrants|border|counter] [chroma=...] [size=WxH] [count=N] [fps=N]
//         [corrupt=K] [keyframe_every=N]
[[nodiscard]] tl::expected<Script, std::string> parse_script(std::string_view text);

}  // namespace ovrin::testing
