// Every coroutine of the client session lives here: the handshake, the main loop and the
// writer task and command pump it spawns.

#include "session.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ovrin-proto/describe.hpp>
#include <ovrin-proto/protocol.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/select.hpp>
#include <ovrin-async/wake.hpp>

#include "client_clipboard.hpp"
#include "decode_tier.hpp"
#include "frame_path.hpp"
#include "log_targets.hpp"
#include "outgoing.hpp"
#include "stream_state.hpp"

namespace ovrin::net {

using ovrin::log::kv;
using proto::ClientMsg;
using proto::ServerMsg;
using transport::TransportError;

namespace {

constexpr auto deferred = asio::experimental::deferred;
using Clock = std::chrono::steady_clock;
constexpr auto kKeymapWait = std::chrono::seconds(1);
constexpr auto kServerLastWords = std::chrono::milliseconds(200);
// Stands in for "never" on the timers of switched-off branches.
constexpr auto kFarAway = std::chrono::hours(24);
// Commands the pump takes in a row before it lets the other tasks run.
constexpr std::uint32_t kPumpBurst = 64;

SessionError transport_error(TransportError error) { return SessionError::transport(std::move(error)); }

template <class T, class... Kinds>
concept OneOf = (std::is_same_v<T, Kinds> || ...);

// ---- outgoing tasks ------------------------------------------------------------------

// The backlog passed its limit: the server has not taken what the session sent.
struct ServerStoppedReading {
  std::size_t bytes = 0;
};

// How the writer task ended: cleanly (every sender gone, everything written), with the
// failed write's error, or because the server stopped reading.
using WriterEnd = std::variant<std::monostate, TransportError, ServerStoppedReading>;

// What the writer task has taken from the queue and not yet written.
struct WriterQueue {
  explicit WriterQueue(const asio::any_io_executor& executor) : arrived(executor) {}

  OutgoingBacklog backlog;
  async::Wake arrived;
  bool closed = false;  // every sender gone
};

// Takes each message the moment it is queued, also while a write waits for the server,
// so that the backlog holds everything that waits.
asio::awaitable<WriterEnd> take_outgoing(OutgoingReceiver& queue, WriterQueue& taken) {
  while (auto item = co_await queue.recv()) {
    const bool within_limit = taken.backlog.push(std::move(*item));
    taken.arrived.notify();
    if (!within_limit) co_return ServerStoppedReading{taken.backlog.bytes()};
  }
  taken.closed = true;
  taken.arrived.notify();
  // The writer ends the task once it has written the rest.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return WriterEnd{};
}

asio::awaitable<WriterEnd> write_outgoing(transport::WriteHalf& half, WriterQueue& taken) {
  for (;;) {
    auto item = taken.backlog.pop();
    if (!item) {
      if (taken.closed) co_return WriterEnd{};
      co_await taken.arrived.wait();
      continue;
    }
    const std::span<const std::uint8_t> slices[1] = {item->payload.span()};
    const transport::Chunks chunks = item->payload.empty() ? transport::Chunks{} : transport::Chunks(slices);
    auto written = co_await transport::send_frame(half, item->msg, chunks);
    if (!written) co_return written.error();
  }
}

asio::awaitable<WriterEnd> run_writer_task(OutgoingReceiver queue, transport::WriteHalf half) {
  WriterQueue taken(co_await asio::this_coro::executor);
  auto ended = co_await transport::select(take_outgoing(queue, taken), write_outgoing(half, taken));
  auto& [thrown, end] = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(end);
}

struct PumpInputs {
  KeymapReceiver keymap;
  CommandReceiver commands;
  bool lock_state = false;
  transport::UnboundedSender<std::int32_t> zoom;
  OutgoingSender out;
  // Sent on when the tab's command channel closes; dropped unsent when the pump stops
  // because the outgoing queue closed.
  transport::UnboundedSender<bool> end_signal;
  ClientClipboardRef clipboard;
};

// Hands one window command on: a message to the outgoing queue, a zoom to the session, a
// clipboard command to the clipboard state. False once the outgoing queue has closed. A
// command kind without an overload here fails to compile.
struct CommandForwarder {
  PumpInputs& in;

  bool operator()(UiCommand::Send& send) const {
    if (std::holds_alternative<ClientMsg::Locks>(send.msg) && !in.lock_state) return true;
    return queue_message(in.out, std::move(send.msg));
  }
  bool operator()(const UiCommand::Zoom& zoom) const {
    (void)in.zoom.send(zoom.zoom);
    return true;
  }
  template <class Command>
    requires(Command::clipboard)
  bool operator()(Command& command) const {
    handle_clipboard_command(in.clipboard, UiCommand(std::move(command)));
    return true;
  }
};

// Turns the window's commands and the local keymap's changes into messages. The keymap
// is looked at first, so a keymap change reaches the server before a key waiting behind it.
asio::awaitable<void> pump_ui_commands(PumpInputs in) {
  // One wake for both sources: a command or a keymap change wakes the pump.
  auto wake = transport::make_thread_wake(co_await asio::this_coro::executor);
  in.keymap.attach(wake);
  in.commands.attach(wake);
  bool follow_keymap = true;
  std::uint32_t without_wait = 0;
  for (;;) {
    // A long burst still lets the session and the writer run now and then.
    if (++without_wait % kPumpBurst == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    bool keymap_changed = follow_keymap && in.keymap.has_changed();
    if (follow_keymap && !keymap_changed && in.keymap.publisher_gone()) follow_keymap = false;  // for good
    std::optional<UiCommand> command;
    if (!keymap_changed) {
      const bool closed = in.commands.senders_gone();  // looked at first: nothing sent before it is lost
      command = in.commands.try_recv();
      if (!command && !closed) {
        co_await wake->async_receive(asio::use_awaitable);
        continue;
      }
    }
    if (keymap_changed) {
      std::string keymap = in.keymap.read_and_mark_seen();
      log_net.debug("sending changed keymap", kv("bytes", keymap.size()));
      if (!queue_message(in.out, ClientMsg::Keymap{std::move(keymap)})) co_return;
      continue;
    }
    if (!command) {
      (void)in.end_signal.send(true);
      co_return;
    }
    if (!std::visit(CommandForwarder{in}, static_cast<ui_command::Variant&>(*command))) co_return;
  }
}

// ---- helpers -------------------------------------------------------------------------

// Waits up to a second for a non-empty keymap text; the outcome is not examined.
asio::awaitable<void> wait_for_keymap(KeymapReceiver& keymap) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kKeymapWait);
  while (keymap.peek().empty()) {
    auto woken = co_await transport::select(keymap.changed(), deadline.async_wait(deferred));
    if (woken.index() == 1) co_return;
    auto& [thrown, changed] = std::get<0>(woken);
    if (thrown) std::rethrow_exception(thrown);
    if (!changed) co_return;
    // An empty text: note it as seen so the next wait waits for a newer one.
    if (keymap.peek().empty()) (void)keymap.read_and_mark_seen();
  }
}

// After a failed write: the error made from the server's Error, if it sent one before
// closing; nothing when the stream ended first.
asio::awaitable<std::optional<SessionError>> await_server_error(transport::FrameReader& reader) {
  for (;;) {
    auto msg = co_await transport::recv_frame<ServerMsg>(reader);
    if (!msg) co_return std::nullopt;
    if (auto* error = std::get_if<ServerMsg::Error>(&*msg)) {
      co_return session_error_from_server(error->code, error->message);
    }
  }
}

// A branch that is switched off in this pass: it never completes in practice.
template <class T>
asio::awaitable<std::optional<T>> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFarAway);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

template <class T>
asio::awaitable<std::optional<T>> recv_if(transport::UnboundedReceiver<T>& rx, bool enabled) {
  if (!enabled) co_return co_await never<T>();
  co_return co_await rx.recv();
}

// ---- the session ---------------------------------------------------------------------

class Session {
 public:
  Session(transport::ReadHalf read, transport::WriteHalf write, SessionInputs inputs)
      : reader_(std::move(read)), write_(std::move(write)), in_(std::move(inputs)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The clipboard's transfers and tasks end with the session, so the runtime can finish.
  ~Session() {
    if (clipboard_) end_client_clipboard(*clipboard_);
  }

  asio::awaitable<SessionOutcome> run() {
    co_await start_up();
    if (auto sent = co_await transport::send_message(*write_, ClientMsg{hello_}); !sent) {
      co_return tl::unexpected(transport_error(std::move(sent.error())));
    }
    hello_ = {};
    auto config = co_await handshake();
    if (!config) co_return tl::unexpected(std::move(config.error()));
    if (auto started = co_await start_stream(*config); !started) co_return started;
    co_return co_await main_loop();
  }

 private:
  // ---- start-up and handshake ----

  asio::awaitable<void> start_up() {
    gpu_ = choose_decode_context(in_.video, in_.no_gpu_import, *in_.gpu_tier);
    hello_.version = proto::PROTOCOL_VERSION;
    hello_.caps = client_caps(gpu_ != nullptr);
    co_await wait_for_keymap(in_.keymap);
    hello_.keymap = in_.keymap.read_and_mark_seen();
    if (hello_.keymap.empty()) {
      log_net.warn("no local keymap yet; server will default to us");
    } else {
      log_net.debug("sending keymap", kv("bytes", hello_.keymap.size()));
    }
  }

  asio::awaitable<tl::expected<ServerMsg::StreamConfig, SessionError>> handshake() {
    for (;;) {
      auto msg = co_await transport::recv_frame<ServerMsg>(reader_);
      if (!msg) co_return tl::unexpected(transport_error(std::move(msg.error())));
      if (auto* ack = std::get_if<ServerMsg::HelloAck>(&*msg)) {
        auto hello = accept_hello_ack(*ack);
        if (!hello) co_return tl::unexpected(std::move(hello.error()));
        server_hello_ = *hello;
        continue;
      }
      if (auto* config = std::get_if<ServerMsg::StreamConfig>(&*msg); config && server_hello_) {
        co_return std::move(*config);
      }
      if (auto* ping = std::get_if<ServerMsg::Ping>(&*msg)) {
        auto sent = co_await transport::send_message(*write_, ClientMsg{ClientMsg::Pong{ping->t}});
        if (!sent) co_return tl::unexpected(transport_error(std::move(sent.error())));
        continue;
      }
      if (auto* error = std::get_if<ServerMsg::Error>(&*msg)) {
        co_return tl::unexpected(session_error_from_server(error->code, error->message));
      }
      co_return tl::unexpected(
          SessionError::message(fmt::format("unexpected message before StreamConfig: {}", proto::debug_text(*msg))));
    }
  }

  // ---- stream start ----

  asio::awaitable<SessionOutcome> start_stream(const ServerMsg::StreamConfig& config) {
    auto executor = co_await asio::this_coro::executor;
    auto geometry = check_stream_geometry(config);
    if (!geometry) co_return tl::unexpected(std::move(geometry.error()));
    auto decoder = create_frame_decoder(gpu_, *in_.gpu_tier, geometry->chroma, geometry->width, geometry->height);
    if (!decoder) co_return tl::unexpected(std::move(decoder.error()));
    geometry_ = *geometry;
    label_ = pipeline_label(config.pipeline, decoder->on_gpu());
    send_connected();
    log_net.info("connected", kv("width", geometry_.width), kv("height", geometry_.height),
                 kv("scale_milli", geometry_.scale_milli), kv("decode_on", decoder->on_gpu() ? "gpu" : "cpu"), kv("video", label_));

    auto queue = transport::make_unbounded_channel<OutgoingMessage>(executor);
    out_ = queue.sender;
    frame_path_.emplace(std::move(in_.frames), in_.events, out_, std::move(*decoder), geometry_);
    auto writer_end = transport::make_unbounded_channel<WriterEnd>(executor);
    writer_end_ = std::move(writer_end.receiver);
    in_.tasks->spawn(executor, run_writer_task(std::move(queue.receiver), std::move(*write_)),
                     [end = std::move(writer_end.sender)](std::exception_ptr thrown, WriterEnd ended) {
                       // A task that threw sends nothing: the receiver then sees it gone.
                       if (!thrown) (void)end.send(std::move(ended));
                     });
    write_.reset();

    auto clipboard_channel = clipboard::new_clipboard_channel(executor);
    clipboard_ = new_client_clipboard(
        clipboard::new_clipboard_engine(std::move(clipboard_channel.sender), 0, executor), in_.events);
    in_.tasks->spawn(executor, forward_clipboard_messages(std::move(clipboard_channel.receiver), out_),
                     asio::detached);

    auto end_signal = transport::make_unbounded_channel<bool>(executor);
    end_signal_ = std::move(end_signal.receiver);
    auto zoom = transport::make_unbounded_channel<std::int32_t>(executor);
    zoom_ = std::move(zoom.receiver);
    in_.tasks->spawn(executor,
                     pump_ui_commands(PumpInputs{std::move(in_.keymap), std::move(in_.commands),
                                                 server_hello_->lock_state, std::move(zoom.sender), out_,
                                                 std::move(end_signal.sender), clipboard_}),
                     asio::detached);
    co_return SessionOutcome{};
  }

  void send_connected() {
    (void)in_.events.send(UiEvent::Connected{label_, geometry_.view_width, geometry_.view_height,
                                             geometry_.fps_cap, server_hello_->headless});
  }

  // ---- main loop ----

  enum Branch : std::size_t { kMessage, kEndSignal, kZoom, kWriter, kIdle };

  asio::awaitable<SessionOutcome> main_loop() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer idle(executor);
    for (;;) {
      std::array<bool, 5> disabled{};
      disabled[kEndSignal] = end_signal_closed_;
      disabled[kIdle] = !frame_path_->idle_enabled();
      for (;;) {
        if (disabled[kIdle]) {
          idle.expires_after(kFarAway);
        } else {
          idle.expires_at(frame_path_->idle_deadline());
        }
        auto woken = co_await transport::select(transport::recv_frame<ServerMsg>(reader_),
                                                recv_if(end_signal_, !disabled[kEndSignal]),
                                                recv_if(zoom_, !disabled[kZoom]), writer_end_.recv(),
                                                idle.async_wait(deferred));
        switch (woken.index()) {
          case kMessage: {
            auto& [thrown, msg] = std::get<kMessage>(woken);
            if (thrown) std::rethrow_exception(thrown);
            if (!msg) {
              if (msg.error().kind() == TransportError::Kind::Closed) co_return SessionOutcome{};
              co_return tl::unexpected(transport_error(std::move(msg.error())));
            }
            if (auto ended = co_await handle_message(std::move(*msg)); ended) co_return std::move(*ended);
            frame_path_->statistics_tick(label_);
            break;
          }
          case kEndSignal: {
            auto& [thrown, signal] = std::get<kEndSignal>(woken);
            if (thrown) std::rethrow_exception(thrown);
            if (signal) co_return SessionOutcome{};
            end_signal_closed_ = true;  // the pump stopped without asking the session to end
            disabled[kEndSignal] = true;
            continue;
          }
          case kZoom: {
            auto& [thrown, zoom] = std::get<kZoom>(woken);
            if (thrown) std::rethrow_exception(thrown);
            if (!zoom) {
              disabled[kZoom] = true;
              continue;
            }
            apply_zoom(*zoom);
            break;
          }
          case kWriter: {
            auto& [thrown, end] = std::get<kWriter>(woken);
            if (thrown) std::rethrow_exception(thrown);
            co_return co_await writer_ended(std::move(end));
          }
          case kIdle:
            frame_path_->idle_step();
            break;
        }
        break;
      }
    }
  }

  // ---- server messages: one handler per kind ----

  // Nothing when the session goes on.
  using Ended = std::optional<SessionOutcome>;

  asio::awaitable<Ended> handle_message(ServerMsg msg) {
    // A kind without a handler below fails to compile here.
    co_return co_await std::visit([this](auto& m) { return on_message(m); },
                                  static_cast<proto::server_msg::Variant&>(msg));
  }

  asio::awaitable<Ended> on_message(ServerMsg::VideoFrame& frame) {
    auto main = co_await transport::read_payload(reader_, frame.data_len);
    if (!main) co_return Ended(tl::unexpected(transport_error(std::move(main.error()))));
    std::optional<transport::Bytes> aux;
    if (frame.aux_len != 0) {
      auto read = co_await transport::read_payload(reader_, frame.aux_len);
      if (!read) co_return Ended(tl::unexpected(transport_error(std::move(read.error()))));
      aux = std::move(*read);
    }
    frame_path_->on_video_frame(frame, main->span(), aux ? std::optional(aux->span()) : std::nullopt);
    co_return std::nullopt;
  }

  asio::awaitable<Ended> on_message(ServerMsg::StreamConfig& config) {
    if (auto failed = reconfigure(config)) co_return Ended(tl::unexpected(std::move(*failed)));
    co_return std::nullopt;
  }

  asio::awaitable<Ended> on_message(ServerMsg::CursorShape& shape) {
    CursorPicture picture{{}, shape.width, shape.height, shape.hot_x, shape.hot_y};
    if (cursor_shape_well_formed(shape)) {
      auto argb = co_await transport::read_payload(reader_, shape.argb_len);
      if (!argb) co_return Ended(tl::unexpected(transport_error(std::move(argb.error()))));
      picture.argb.assign(argb->begin(), argb->end());
    } else {
      log_net.debug("ignoring a malformed cursor shape", kv("width", shape.width), kv("height", shape.height),
                    kv("argb_len", shape.argb_len));
    }
    post_cursor_shape(std::move(picture));
    co_return std::nullopt;
  }

  asio::awaitable<Ended> on_message(ServerMsg::ClipboardData& data) {
    if (data.data_len > MAX_CHUNK_LEN) {
      co_return Ended(tl::unexpected(
          SessionError::message(fmt::format("clipboard chunk of {} bytes exceeds the limit", data.data_len))));
    }
    auto chunk = co_await transport::read_payload(reader_, data.data_len);
    if (!chunk) co_return Ended(tl::unexpected(transport_error(std::move(chunk.error()))));
    handle_server_clipboard_msg(clipboard_, proto::ClipboardMsg(data), std::move(*chunk));
    co_return std::nullopt;
  }

  // The clipboard's messages without a payload.
  template <OneOf<ServerMsg::ClipboardOffer, ServerMsg::ClipboardRequest, ServerMsg::ClipboardAck,
                 ServerMsg::ClipboardAbort> Msg>
  asio::awaitable<Ended> on_message(Msg& msg) {
    handle_server_clipboard_msg(clipboard_, proto::ClipboardMsg(std::move(msg)), {});
    co_return std::nullopt;
  }

  asio::awaitable<Ended> on_message(const ServerMsg::Ping& ping) {
    (void)queue_message(out_, ClientMsg::Pong{ping.t});
    co_return std::nullopt;
  }

  asio::awaitable<Ended> on_message(const ServerMsg::Error& error) {
    co_return Ended(tl::unexpected(session_error_from_server(error.code, error.message)));
  }

  // Nothing to do once streaming: a repeated HelloAck, the server's cursor position and a
  // late Pong change nothing.
  template <OneOf<ServerMsg::HelloAck, ServerMsg::CursorPos, ServerMsg::Pong> Msg>
  asio::awaitable<Ended> on_message(const Msg&) {
    co_return std::nullopt;
  }

  void post_cursor_shape(CursorPicture picture) {
    if (cursor_slot_->store(std::move(picture))) (void)in_.events.send(UiEvent::CursorShape{cursor_slot_});
  }

  void apply_zoom(std::int32_t requested) {
    const std::uint32_t zoom = requested == 0 ? 1 : static_cast<std::uint32_t>(requested);
    if (frame_path_->set_zoom(zoom)) (void)queue_message(out_, ClientMsg::RequestKeyframe{});
  }

  // A later stream configuration; the error that ends the session, if any.
  std::optional<SessionError> reconfigure(const ServerMsg::StreamConfig& config) {
    auto geometry = check_stream_geometry(config);
    if (!geometry) return std::move(geometry.error());
    if (geometry->width == geometry_.width && geometry->height == geometry_.height &&
        geometry->chroma == geometry_.chroma) {
      frame_path_->update_geometry(*geometry);
    } else {
      auto decoder = create_frame_decoder(gpu_, *in_.gpu_tier, geometry->chroma, geometry->width, geometry->height);
      if (!decoder) return std::move(decoder.error());
      frame_path_->replace_decoder(std::move(*decoder), *geometry);
    }
    geometry_ = *geometry;
    label_ = pipeline_label(config.pipeline, frame_path_->decoder().on_gpu());
    send_connected();
    return std::nullopt;
  }

  asio::awaitable<SessionOutcome> writer_ended(std::optional<WriterEnd> end) {
    if (!end) co_return tl::unexpected(SessionError::message("writer task did not complete").context("writer task"));
    if (std::holds_alternative<std::monostate>(*end)) co_return SessionOutcome{};
    if (const auto* stopped = std::get_if<ServerStoppedReading>(&*end)) {
      co_return tl::unexpected(
          SessionError::message(fmt::format("server stopped reading: {} bytes wait to be sent", stopped->bytes)));
    }
    SessionError write_error = transport_error(std::get<TransportError>(std::move(*end))).context("write to server");
    // The server may have said why before it closed.
    asio::steady_timer limit(co_await asio::this_coro::executor, kServerLastWords);
    auto woken = co_await transport::select(await_server_error(reader_), limit.async_wait(deferred));
    if (woken.index() == 0) {
      auto& [thrown, error] = std::get<0>(woken);
      if (!thrown && error) co_return tl::unexpected(std::move(*error));
    }
    co_return tl::unexpected(std::move(write_error));
  }

  transport::FrameReader reader_;
  std::optional<transport::WriteHalf> write_;
  SessionInputs in_;
  ClientMsg::Hello hello_;
  std::optional<ServerHello> server_hello_;
  vk::SharedGpuContext gpu_;
  StreamGeometry geometry_;
  std::string label_;
  std::optional<FramePath> frame_path_;

  OutgoingSender out_{nullptr};
  transport::UnboundedReceiver<WriterEnd> writer_end_{nullptr};
  transport::UnboundedReceiver<bool> end_signal_{nullptr};
  bool end_signal_closed_ = false;
  transport::UnboundedReceiver<std::int32_t> zoom_{nullptr};
  std::shared_ptr<CursorShapeSlot> cursor_slot_ = std::make_shared<CursorShapeSlot>();
  ClientClipboardRef clipboard_;
};

}  // namespace

asio::awaitable<SessionOutcome> run_client_session(transport::ReadHalf read, transport::WriteHalf write,
                                                   SessionInputs inputs) {
  Session session(std::move(read), std::move(write), std::move(inputs));
  co_return co_await session.run();
}

}  // namespace ovrin::net
