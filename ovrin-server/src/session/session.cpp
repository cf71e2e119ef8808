// One session from the client's Hello to its end: the handshake, the set-up in order,
// the main loop and the teardown.

#include "session/session.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-proto/protocol.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/select.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "input/client_input.hpp"
#include "session/desktop_clipboard.hpp"
#include "session/dispatch.hpp"
#include "session/headless_service.hpp"
#include "video/frame_step.hpp"
#include "log_targets.hpp"
#include "session/messages.hpp"
#include "session/reader.hpp"
#include "session/session_state.hpp"
#include "session/setup.hpp"
#include "session/writer_task.hpp"
#include "video/encode_pipeline.hpp"
#include "video/stream_plan.hpp"

namespace ovrin::server {

using ovrin::log::kv;
using proto::ClientMsg;
using transport::TransportError;

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto deferred = asio::experimental::deferred;
constexpr Duration kHostEndedWait = std::chrono::milliseconds(500);
constexpr Duration kFirstFrameWait = std::chrono::milliseconds(700);
// Stands in for "never" on timers of switched-off branches.
constexpr Duration kFarAway = std::chrono::hours(24);
}  // namespace

namespace {

// ---- handshake ---------------------------------------------------------------------

using SessionResult = tl::expected<void, Failure>;

Failure transport_failure(const TransportError& error) { return Failure(error.text()); }

asio::awaitable<tl::expected<ClientMsg::Hello, Failure>> read_hello(transport::FrameReader& reader,
                                                                   transport::WriteHalf& write) {
  auto body = co_await transport::recv_frame_body(reader);
  if (!body) co_return tl::unexpected(transport_failure(body.error()).context("read Hello"));
  auto first = proto::decode_first_client_msg(*body);
  if (!first) {
    co_return tl::unexpected(
        transport_failure(TransportError::decode(std::move(first.error()))).context("read Hello"));
  }
  if (auto* mismatch = std::get_if<proto::VersionMismatch>(&*first)) {
    const char* text = mismatch->version == 0 ? kClientTooOld : kServerTooOld;
    auto sent = co_await transport::send_message(write, error_message(proto::ERROR_VERSION, text));
    if (!sent) co_return tl::unexpected(transport_failure(sent.error()));
    co_return tl::unexpected(
        Failure(fmt::format("{}: client protocol {}, server {}", text, mismatch->version, proto::PROTOCOL_VERSION)));
  }
  auto& hello = std::get<ClientMsg::Hello>(*first);
  log_session.debug("client features", kv("features", fmt::format("{}", fmt::join(hello.caps.features, ","))));
  co_return std::move(hello);
}

asio::awaitable<void> send_within(transport::WriteHalf& write, proto::ServerMsg message, Duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  (void)co_await transport::select(transport::send_message(write, message), timer.async_wait(deferred));
}

// Tells the client why set-up failed (257 when the host is shutting down, else 256 with
// the whole chain) and hands the failure back.
asio::awaitable<Failure> report_setup_failure(transport::WriteHalf& write, const ShutdownSignal& shutdown,
                                              Failure failure) {
  bool ending = shutdown.pending();
  if (!ending) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ending = shutdown.pending();
  }
  auto message = ending ? host_ended_message() : error_message(proto::ERROR_SESSION, failure.full_text());
  (void)co_await transport::send_message(write, message);
  co_return failure;
}

bool lists_codec(const proto::ClientCaps& caps, proto::VideoCodec codec) {
  return std::find(caps.codecs.begin(), caps.codecs.end(), codec) != caps.codecs.end();
}
bool lists_chroma(const proto::ClientCaps& caps, proto::ChromaMode mode) {
  return std::find(caps.chroma.begin(), caps.chroma.end(), mode) != caps.chroma.end();
}

// ---- main loop ---------------------------------------------------------------------

// The main loop's branches, in the order select() takes them.
enum class Branch : std::size_t {
  Reader,
  Shutdown,
  ClipboardOutgoing,
  ClipboardLocal,
  Capture,
  WriteReport,
  FirstFrameTimer,
  RefineTimer,
  FrameTimer,
};

struct Loop {
  SessionState& state;
  const ShutdownSignal& shutdown;
  transport::UnboundedReceiver<ReaderItem>& reader_items;
  transport::UnboundedReceiver<CaptureItem>& capture_items;
  DesktopClipboard& clipboard;
};

// A Resize for a headless output, clamped; none for any other item or output.
std::optional<ViewRequest> headless_resize(SessionState& state, const ReaderItem& item) {
  if (!state.output.headless) return std::nullopt;
  const auto* message = std::get_if<reader_item::Message>(&item);
  if (message == nullptr) return std::nullopt;
  const auto* resize =
      std::get_if<ClientMsg::Resize>(&static_cast<const proto::client_msg::Variant&>(message->message));
  if (resize == nullptr) return std::nullopt;
  auto request =
      clamp_resize_request(resize->width, resize->height, resize->scale, state.caps.max_width, state.caps.max_height);
  if (request) state.window = request->size;
  return request;
}

asio::awaitable<SessionResult> end_with_client_error(SessionState& state, Failure failure) {
  push_server_msg(*state.writer, error_message(proto::ERROR_SESSION, failure.full_text()));
  (void)co_await drain_writer_within(state.writer, kHostEndedWait);
  co_return tl::unexpected(std::move(failure));
}

asio::awaitable<SessionResult> run_main_loop(Loop loop) {
  auto executor = co_await asio::this_coro::executor;
  SessionState& state = loop.state;
  asio::steady_timer first_frame_timer(executor);
  asio::steady_timer refine_timer(executor);
  asio::steady_timer frame_timer(executor);

  for (;;) {
    if (auto step = run_frame_step(state, Clock::now()); !step) co_return tl::unexpected(std::move(step.error()));

    const TimePoint now = Clock::now();
    const TimePoint off = now + kFarAway;
    const bool first_frame_on = state.frame_counter == 0 && !state.recaptured;
    first_frame_timer.expires_at(first_frame_on ? state.first_frame_deadline : off);
    refine_timer.expires_at(may_refine_still(state) ? std::max(state.next_frame_at, state.next_refine_at) : off);
    frame_timer.expires_at(state.pending && may_queue_video(state) ? state.next_frame_at : off);

    auto turn = co_await transport::select(loop.reader_items.recv(), loop.shutdown.wait(),
                                           loop.clipboard.next_for_client(), loop.clipboard.next_local_event(),
                                           loop.capture_items.recv(), state.writer->reports.async_receive(deferred),
                                           first_frame_timer.async_wait(deferred), refine_timer.async_wait(deferred),
                                           frame_timer.async_wait(deferred));
    switch (static_cast<Branch>(turn.index())) {
      case Branch::Reader: {
        auto& [error, item] = std::get<std::size_t(Branch::Reader)>(turn);
        if (error) std::rethrow_exception(error);
        if (!item) {
          log_session.info("client disconnected");
          co_return SessionResult{};
        }
        if (auto* clipboard = std::get_if<reader_item::Clipboard>(&*item)) {
          loop.clipboard.take_client_msg(std::move(clipboard->message), std::move(clipboard->payload));
          break;
        }
        if (auto request = headless_resize(state, *item)) {
          co_await resize_headless_output(state, *request);
          break;
        }
        auto outcome = dispatch_reader_item(state, std::move(*item));
        if (std::holds_alternative<dispatch_outcome::End>(outcome)) co_return SessionResult{};
        if (auto* fail = std::get_if<dispatch_outcome::Fail>(&outcome)) {
          co_return tl::unexpected(std::move(fail->failure));
        }
        break;
      }
      case Branch::Shutdown: {
        log_session.info("session ended by signal");
        push_server_msg(*state.writer, host_ended_message());
        auto drained = co_await drain_writer_within(state.writer, kHostEndedWait);
        if (!drained || !*drained) log_session.warn("cannot tell the client that the host ended the session");
        co_return SessionResult{};
      }
      case Branch::ClipboardOutgoing: {
        auto& [error, frame] = std::get<std::size_t(Branch::ClipboardOutgoing)>(turn);
        if (error) std::rethrow_exception(error);
        push_server_msg(*state.writer, std::move(frame.message), std::move(frame.payload));
        break;
      }
      case Branch::ClipboardLocal: {
        auto& [error, event] = std::get<std::size_t(Branch::ClipboardLocal)>(turn);
        if (error) std::rethrow_exception(error);
        if (event) loop.clipboard.take_local_event(std::move(*event));
        break;
      }
      case Branch::Capture: {
        auto& [error, item] = std::get<std::size_t(Branch::Capture)>(turn);
        if (error) std::rethrow_exception(error);
        if (!item) co_return SessionResult{};
        auto handled = handle_capture_item(state, std::move(*item));
        if (!handled) co_return co_await end_with_client_error(state, std::move(handled.error()));
        if (*handled == CaptureOutcome::End) co_return SessionResult{};
        break;
      }
      case Branch::WriteReport: {
        auto& [ec, report] = std::get<std::size_t(Branch::WriteReport)>(turn);
        if (ec) co_return tl::unexpected(Failure("writer task ended"));
        if (!report) co_return tl::unexpected(transport_failure(report.error()));
        if (*report > frame_interval(state.frame_rate)) state.controller.mark_slow_write();
        break;
      }
      case Branch::FirstFrameTimer:
        log_session.info("no first frame yet; recapturing with full damage");
        state.recaptured = true;
        if (state.output.capture) (void)state.output.capture->abandon_frame();
        break;
      case Branch::RefineTimer:
      case Branch::FrameTimer:
        // The frame step at the top of the turn acts.
        break;
    }
  }
}

// The output record and the threads on it, released capture first, then input, then the
// output itself, whatever stage set-up reached. A frozen compositor must not hold the
// session: both threads get one shared time limit, and a thread still running after it is
// left to the process exit.
void release_output(OutputRecord& record) {
  const auto deadline = hypr::wl::stop_deadline();
  if (record.capture) (void)record.capture->stop_by(deadline);
  if (record.input) (void)record.input->stop_by(deadline);
  record.capture.reset();
  record.input.reset();
  record.headless.reset();
}

}  // namespace

asio::awaitable<tl::expected<void, Failure>> run_session(SessionOptions options, transport::ReadHalf read,
                                                         transport::WriteHalf write, ShutdownSignal shutdown) {
  auto executor = co_await asio::this_coro::executor;
  transport::FrameReader reader(std::move(read));

  // Handshake: the client's Hello, or the host's shutdown while waiting for it.
  auto first = co_await transport::select(read_hello(reader, write), shutdown.wait());
  if (first.index() == 1) {
    log_session.info("session ended by signal");
    co_await send_within(write, host_ended_message(), kHostEndedWait);
    co_return SessionResult{};
  }
  auto& [hello_error, hello_result] = std::get<0>(first);
  if (hello_error) std::rethrow_exception(hello_error);
  if (!hello_result) co_return tl::unexpected(std::move(hello_result.error()));
  ClientMsg::Hello hello = std::move(*hello_result);

  if (!lists_codec(hello.caps, proto::VideoCodec::H264)) {
    auto sent = co_await transport::send_message(write, error_message(proto::ERROR_NO_CODEC, kNoCodecInCommon));
    if (!sent) co_return tl::unexpected(transport_failure(sent.error()));
    co_return tl::unexpected(Failure("client advertises no codec this server speaks"));
  }
  if (!lists_chroma(hello.caps, proto::ChromaMode::Dual420) && !lists_chroma(hello.caps, proto::ChromaMode::Single420)) {
    auto sent = co_await transport::send_message(write, error_message(proto::ERROR_NO_CHROMA, kNoChromaInCommon));
    if (!sent) co_return tl::unexpected(transport_failure(sent.error()));
    co_return tl::unexpected(Failure("client advertises no chroma mode this server speaks"));
  }

  // Set-up.
  auto instance = find_hyprland_instance(options);
  if (!instance) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(instance.error())));

  OutputRecord record;
  if (options.output) {
    auto output = open_session_output(*instance, *options.output);
    if (!output) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(output.error())));
    record.output = std::move(*output);
  } else {
    auto created = co_await create_session_headless_output(*instance, hello.caps);
    if (!created) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(created.error())));
    record.output = served_output_of(*created);
    record.headless = std::make_unique<HeadlessOutput>(std::move(*created));
  }
  log_session.info("session output ready", kv("output", record.output.name), kv("output.width", record.output.width),
                   kv("output.height", record.output.height), kv("headless", record.output.headless));

  const auto encoders = choose_video_tier(options);

  if (auto sent = co_await transport::send_message(write, build_hello_ack(record.output)); !sent) {
    co_return tl::unexpected(transport_failure(sent.error()));
  }

  auto pipeline = create_encode_pipeline(options, encoders, hello.caps, record.output, 30);
  if (!pipeline) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(pipeline.error())));

  if (auto sent = co_await transport::send_message(write, proto::ServerMsg::Ping{unix_time_ms()}); !sent) {
    co_return tl::unexpected(transport_failure(sent.error()));
  }
  const StreamShape shape{wire_chroma(pipeline->chroma), pipeline->encoder.tier, pipeline->stream.width,
                          pipeline->stream.height, pipeline->stream.width, pipeline->stream.height, 30};
  if (auto sent = co_await transport::send_message(write, build_stream_config(shape, record.output)); !sent) {
    co_return tl::unexpected(transport_failure(sent.error()));
  }

  auto capture_channel = transport::make_unbounded_channel<CaptureItem>(executor);
  {
    auto capture = start_session_capture(options, record.output, std::move(capture_channel.sender));
    if (!capture) {
      release_output(record);
      co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(capture.error())));
    }
    record.capture = std::move(*capture);
  }
  {
    auto input = start_session_input(options, record.output, hello.keymap);
    if (!input) {
      release_output(record);
      co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(input.error())));
    }
    record.input = std::move(*input);
  }
  send_pointer_extent(record.input, Size{record.output.width, record.output.height}, record.output.scale);
  if (record.headless) centre_pointer(record.input, Size{record.output.width, record.output.height}, record.output.scale);

  auto clipboard = DesktopClipboard::start(executor, options.target);

  auto reader_channel = transport::make_unbounded_channel<ReaderItem>(executor);
  auto stop_reader = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, run_client_reader(std::move(reader), std::move(reader_channel.sender), stop_reader),
                 asio::bind_cancellation_slot(stop_reader->slot(), asio::detached));
  auto writer = spawn_writer(executor, std::move(write));

  auto state = std::make_unique<SessionState>(std::move(pipeline->encoder.encoder), pipeline->encoder.tier,
                                              std::move(pipeline->controller));
  state->instance = std::move(*instance);
  state->caps = std::move(hello.caps);
  state->output = std::move(record);
  state->stream = pipeline->stream;
  state->view = pipeline->stream;
  state->encoder_limit = pipeline->encoder_limit;
  state->config = pipeline->config;
  state->chroma = pipeline->chroma;
  state->chroma_chosen = pipeline->chroma;
  state->writer = writer;

  (void)state->output.capture->request_frame();
  const TimePoint now = Clock::now();
  state->next_frame_at = now;
  state->next_refine_at = now;
  state->first_frame_deadline = now + kFirstFrameWait;

  auto result = co_await run_main_loop(Loop{*state, shutdown, reader_channel.receiver, capture_channel.receiver, *clipboard});

  // Teardown: nothing stays pressed on the remote desktop, the writer stops with what it
  // still had queued, then capture and input threads are joined.
  ShutdownSignal::end_process_on_next();
  release_all_input(state->output.input);
  stop_writer(*writer);
  state->writer.reset();
  writer.reset();
  release_output(state->output);
  state.reset();
  clipboard.reset();
  // The reader would end by itself when the client goes; stopping it lets the runtime
  // wind down now.
  stop_reader->emit(asio::cancellation_type::all);
  co_return result;
}

}  // namespace ovrin::server
