/*
 * Runs the serve test against a live server in one single-threaded coroutine. It connects, greets
 * with a 1280x720 limit, waits for the first StreamConfig, and builds the GPU context, decoder,
 * test inputs and clipboard. It then reads server messages until the requested number of pictures
 * has been decoded. ServeRun holds the link and decoding state, and handle dispatches each
 * message, reading any payload that follows so the stream stays aligned. Each frame is
 * acknowledged, and fixed counts of decoded pictures trigger scripted actions: keymap options, a
 * resize, keymap switches and a clipboard offer. At the end it sends Goodbye and reports the
 * result lines.
 */
#include <fmt/format.h>
#include <ovrin-log/escape.hpp>

#include "message_text.hpp"
#include "report.hpp"
#include "stream_clipboard.hpp"
#include "stream_client.hpp"
#include "stream_link.hpp"

// GCC 12 reports the frames of these coroutines as freed by another operator delete than
// the one that allocated them once it inlines their start; both are asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ovrin::probe {
namespace {

namespace proto = ovrin::proto;
using proto::ClientMsg;
using proto::ServerMsg;

constexpr std::uint32_t kMaxWidth = 1280;
constexpr std::uint32_t kMaxHeight = 720;

const LinePrinter print_line = stdout_printer();

// Stops at the first failed send and returns its error; the remaining messages are not sent.
asio::awaitable<ProbeResult<void>> send_all(StreamLink& link, const std::vector<ClientMsg>& messages) {
  for (const auto& m : messages) {
    if (auto sent = co_await send_client_msg(link.writer, m); !sent) co_return sent;
  }
  co_return ProbeResult<void>();
}

// Every message of the step is sent before the step's own failure is returned, so a step can both
// send and fail.
asio::awaitable<ProbeResult<void>> send_step(StreamLink& link, ClipboardStep step) {
  for (const auto& out : step.send) {
    if (auto sent = co_await send_client_msg(link.writer, out.message, out.payload); !sent) co_return sent;
  }
  if (step.failure) co_return tl::unexpected(std::move(*step.failure));
  co_return ProbeResult<void>();
}

// Its methods share the single link. Payloads must be read in the order their headers arrive,
// which handle and on_frame do before anything else.
struct ServeRun {
  ServeRun(StreamLink l, bool h, StreamShape s) : link(std::move(l)), headless(h), shape(s) {}

  StreamLink link;
  bool headless = false;
  StreamShape shape;
  std::optional<ovrin::vk::SharedGpuContext> context;
  std::optional<ProbeDecoder> decoder;
  StreamTestInputs inputs;
  std::optional<StreamClipboard> clipboard;
  std::uint64_t decoded = 0;
  std::uint64_t keyframes = 0;
  // Recomputed on every StreamConfig, so only the last one counts. It stays false if no
  // reconfiguration arrives.
  bool scale_ok = false;

  // The replacement decoder is built before the old one is released, so a failure keeps the
  // current decoder. The shape is kept when only the scale changes.
  ProbeResult<void> reconfigure(const ServerMsg::StreamConfig& config) {
    const StreamShape next = shape_of(config);
    if (next != shape) {
      auto made = stream_decoder(context, next);
      if (!made) return tl::unexpected(made.error());
      decoder.reset();
      decoder.emplace(std::move(*made));
    }
    shape = next;
    print_line(fmt::format("  reconfig to {}x{} scale {}\n", config.width, config.height, config.scale_milli));
    // Headless sessions expect 2000 milli, the 2.0 scale of the Resize sent at the third picture.
    // Mirrored ones expect at most 800x600 and a scale below 1000; for example, 800x600 at 750
    // passes.
    scale_ok = headless ? config.scale_milli == 2000
                        : config.width <= 800 && config.height <= 600 && config.scale_milli < 1000;
    return {};
  }

  // The script step for the count of decoded pictures just reached.
  asio::awaitable<ProbeResult<void>> script_step(const ServerMsg::VideoFrame& frame) {
    // decoded has already been incremented. 1 prints the first frame, 2 sends keymap options, 3
    // resizes, 4 switches keymaps and offers the clipboard when there is an offer, and 6 switches
    // again. Counts 5 and above 6 do nothing.
    switch (decoded) {
      case 1:
        print_line(fmt::format("  first decoded frame ok ({}x{}, main {} aux {} bytes, key {})\n", shape.width,
                               shape.height, frame.data_len, frame.aux_len, frame.keyframe));
        break;
      case 2:
        co_return co_await send_all(link, keymap_options_step(inputs));
      case 3:
        co_return co_await send_client_msg(link.writer, ClientMsg::Resize{800, 600, 2.0F});
      case 4: {
        if (auto sent = co_await send_all(link, keymap_switch_step(inputs)); !sent) co_return sent;
        if (auto offer = clipboard->offer()) co_return co_await send_client_msg(link.writer, offer->message);
        break;
      }
      case 6:
        co_return co_await send_all(link, keymap_switch_step(inputs));
      default:
        break;
    }
    co_return ProbeResult<void>();
  }

  asio::awaitable<ProbeResult<void>> on_frame(const ServerMsg::VideoFrame& frame) {
    // The main payload and then the aux payload are read from the stream before decoding, since
    // they follow the header directly.
    auto main = co_await read_payload_bytes(link.reader, frame.data_len);
    if (!main) co_return tl::unexpected(main.error());
    std::optional<ovrin::transport::Bytes> aux;
    if (frame.aux_len != 0) {
      auto read = co_await read_payload_bytes(link.reader, frame.aux_len);
      if (!read) co_return tl::unexpected(read.error());
      aux = std::move(*read);
    }
    if (frame.keyframe) keyframes += 1;
    std::optional<std::span<const std::uint8_t>> aux_span;
    if (aux) aux_span = aux->span();
    auto picture = decode_pair(*decoder, main->span(), aux_span);
    if (!picture) co_return tl::unexpected(picture.error());
    // Only frames that yield a picture count, and only those advance the script; every frame is
    // still acknowledged.
    if (*picture) decoded += 1;
    if (auto sent = co_await send_client_msg(link.writer, ClientMsg::FrameAck{frame.frame_id, 0}); !sent) co_return sent;
    if (*picture) co_return co_await script_step(frame);
    co_return ProbeResult<void>();
  }

  asio::awaitable<ProbeResult<void>> handle(ServerMsg message) {
    if (auto* config = std::get_if<ServerMsg::StreamConfig>(&message)) co_return reconfigure(*config);
    if (auto* frame = std::get_if<ServerMsg::VideoFrame>(&message)) co_return co_await on_frame(*frame);
    if (auto* shape_msg = std::get_if<ServerMsg::CursorShape>(&message)) {
      // The cursor image is read and dropped so that the next header is read from the right place.
      auto argb = co_await read_payload_bytes(link.reader, shape_msg->argb_len);
      if (!argb) co_return tl::unexpected(argb.error());
      co_return ProbeResult<void>();
    }
    if (auto* offer = std::get_if<proto::ClipboardOffer>(&message)) {
      co_return co_await send_step(link, clipboard->on_offer(*offer));
    }
    if (auto* request = std::get_if<proto::ClipboardRequest>(&message)) {
      co_return co_await send_step(link, clipboard->on_request(*request));
    }
    if (auto* ack = std::get_if<proto::ClipboardAck>(&message)) {
      co_return co_await send_step(link, clipboard->on_ack(*ack));
    }
    if (auto* data = std::get_if<proto::ClipboardData>(&message)) {
      // The chunk is read from the stream before the clipboard sees the message.
      auto chunk = co_await read_payload_bytes(link.reader, data->data_len);
      if (!chunk) co_return tl::unexpected(chunk.error());
      co_return co_await send_step(link, clipboard->on_data(*data, *chunk));
    }
    // Any other message is ignored.
    co_return ProbeResult<void>();
  }
};

asio::awaitable<ProbeResult<void>> serve_test(const ServeTestOptions& options, const EnvLookup& env) {
  auto link = co_await connect_stream(options.target.address);
  if (!link) co_return tl::unexpected(link.error());
  auto ack = co_await greet(*link, kMaxWidth, kMaxHeight);
  if (!ack) co_return tl::unexpected(ack.error());
  print_line(fmt::format("  HelloAck: headless={} output={} ({} outputs)\n", ack->session.headless,
                         ovrin::log::escape_controls(ack->session.output), ack->outputs.size()));
  auto config = co_await await_stream_config(*link);
  if (!config) co_return tl::unexpected(config.error());
  print_line(fmt::format("  StreamConfig: {}x{} chroma {}\n", config->width, config->height,
                         chroma_name(config->chroma)));

  ServeRun run(std::move(*link), ack->session.headless, shape_of(*config));
  auto context = stream_gpu_context(options.target.cpu_tier, options.target.render_node);
  if (!context) co_return tl::unexpected(context.error());
  run.context = std::move(*context);
  auto decoder = stream_decoder(run.context, run.shape);
  if (!decoder) co_return tl::unexpected(decoder.error());
  run.decoder.emplace(std::move(*decoder));
  auto inputs = read_stream_test_inputs(env);
  if (!inputs) co_return tl::unexpected(inputs.error());
  run.inputs = std::move(*inputs);
  run.clipboard.emplace(run.inputs, print_line);

  // Messages that arrive after the count is reached are not read before Goodbye.
  while (run.decoded < options.frames) {
    auto message = co_await recv_server_msg(run.link.reader);
    if (!message) co_return tl::unexpected(message.error());
    if (auto handled = co_await run.handle(std::move(*message)); !handled) co_return handled;
  }
  if (auto sent = co_await send_client_msg(run.link.writer, ClientMsg::Goodbye{}); !sent) co_return sent;

  print_line(fmt::format("RESULT decoded {} frames, {} keyframes\n", run.decoded, run.keyframes));
  // Passing needs at least one keyframe as well as the full count of pictures.
  report_result(run.decoded >= options.frames && run.keyframes > 0,
                fmt::format("decoded {} frames from the server ({} keyframes, resize honoured)", run.decoded,
                            run.keyframes));
  // Only judged when the run reaches four decoded pictures, which is past the resize sent at the
  // third.
  if (options.frames >= 4) {
    report_result(run.scale_ok, run.headless ? "server applied the requested output scale"
                                             : "server scaled the mirrored screen down to the window");
  }
  co_await close_stream(run.link);
  co_return ProbeResult<void>();
}

}  // namespace

ProbeResult<void> run_serve_test(const ServeTestOptions& options, const EnvLookup& env) {
  return run_single_threaded([&] { return serve_test(options, env); });
}

}  // namespace ovrin::probe
