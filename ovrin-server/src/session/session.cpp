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

#include "input/input_service.hpp"
#include "log_targets.hpp"
#include "session/clipboard_service.hpp"
#include "session/desktop_clipboard.hpp"
#include "session/dispatch.hpp"
#include "session/headless_service.hpp"
#include "session/messages.hpp"
#include "session/reader.hpp"
#include "session/resize.hpp"
#include "session/session_control.hpp"
#include "session/session_output.hpp"
#include "session/setup.hpp"
#include "session/writer_task.hpp"
#include "video/encode_pipeline.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server {

using ovrin::log::kv;
using proto::ClientMsg;
using transport::TransportError;

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto deferred = asio::experimental::deferred;
constexpr Duration kHostEndedWait = std::chrono::milliseconds(500);
constexpr Duration kFirstFrameWait = std::chrono::milliseconds(700);
// How long a failed write waits for the reader to find the connection gone as well.
constexpr Duration kReaderEndWait = std::chrono::milliseconds(100);
// Stands in for "never" on timers of switched-off branches.
constexpr Duration kFarAway = std::chrono::hours(24);
}  // namespace

namespace {

// ---- handshake ---------------------------------------------------------------------

using SessionResult = tl::expected<void, Failure>;

Failure transport_failure(const TransportError& error) { return Failure::caused_by(error); }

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

// Stands in for a source the session does not have: waits until cancelled.
template <class T>
asio::awaitable<T> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kFarAway);
    // A timer cancelled by the select returns instead of throwing.
    (void)co_await timer.async_wait(use_tuple);
  }
}

bool lists_codec(const proto::ClientCaps& caps, proto::VideoCodec codec) {
  return std::find(caps.codecs.begin(), caps.codecs.end(), codec) != caps.codecs.end();
}
bool lists_chroma(const proto::ClientCaps& caps, proto::ChromaMode mode) {
  return std::find(caps.chroma.begin(), caps.chroma.end(), mode) != caps.chroma.end();
}

// ---- services ------------------------------------------------------------------------

// The session's services, built in set-up order; the teardown stops them by stage.
struct Services {
  std::optional<SessionOutput> output;
  InputService input;
  std::optional<VideoStream> video;
  // None: the clipboard is not shared.
  std::unique_ptr<ClipboardService> clipboard;

  [[nodiscard]] std::vector<SessionService*> built() {
    std::vector<SessionService*> list;
    if (output) list.push_back(&*output);
    list.push_back(&input);
    if (video) list.push_back(&*video);
    if (clipboard) list.push_back(clipboard.get());
    return list;
  }
};

// Stops every service built, stage by stage. The writer task, when it runs, is aborted
// after the LetGo stage (entries still queued are dropped); the capture and input threads
// share one time limit, and a thread still running after it is left to the process exit.
// The encoder thread, which waits on no compositor, has a limit of its own.
void stop_services(Services& services, WriterShared* writer) {
  const auto built = services.built();
  auto deadline = hypr::wl::stop_deadline();
  for (const StopStage stage : kStopStages) {
    if (stage == StopStage::Capture) {
      if (writer) stop_writer(*writer);
      deadline = hypr::wl::stop_deadline();
    }
    for (SessionService* service : built) service->stop(stage, deadline);
  }
}

proto::ServerMsg::HelloAck hello_ack_of(Services& services) {
  auto ack = base_hello_ack();
  for (const SessionService* service : services.built()) service->add_to_hello_ack(ack);
  return ack;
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
constexpr std::size_t kBranches = 9;

// What one turn acts on: the item of the branch that yielded first, one alternative per
// branch in the branches' order.
namespace turn {
struct Reader {
  std::optional<ReaderItem> item;  // none: the reader task ended
};
struct Shutdown {};
struct ClipboardOutgoing {
  QueuedServerMsg frame;
};
struct ClipboardLocal {
  std::optional<hypr::input::ClipboardEvent> event;  // none: the data-control thread ended
};
struct Capture {
  std::optional<CaptureItem> item;  // none: the capture thread ended
};
struct Written {
  std::optional<WriteReport> report;  // none: the writer task ended
};
struct FirstFrameTimer {};
struct RefineTimer {};
struct FrameTimer {};
}  // namespace turn
using Turn = std::variant<turn::Reader, turn::Shutdown, turn::ClipboardOutgoing, turn::ClipboardLocal, turn::Capture,
                          turn::Written, turn::FirstFrameTimer, turn::RefineTimer, turn::FrameTimer>;
static_assert(std::variant_size_v<Turn> == kBranches);

// The clipboard branches: a session without a clipboard service, or whose compositor
// clipboard has closed, waits on them forever.
asio::awaitable<void> clipboard_for_client_ready(ClipboardService* clipboard) {
  if (clipboard) return clipboard->for_client_ready();
  return never<void>();
}
asio::awaitable<void> local_clipboard_ready(ClipboardService* clipboard) {
  if (clipboard) return clipboard->local_event_ready();
  return never<void>();
}

struct Loop {
  VideoStream& video;
  ClientRouter& router;
  ClipboardService* clipboard;
  const std::shared_ptr<WriterShared>& writer;
  const ShutdownSignal& shutdown;
  transport::UnboundedReceiver<ReaderItem>& reader_items;
  transport::UnboundedReceiver<CaptureItem>& capture_items;
  TimePoint first_frame_deadline;
};

// The three deadlines of a turn; none for a switched-off timer. While a frame is with the
// encoder, the frame branch waits for the encoder instead of its timer.
struct Deadlines {
  std::optional<TimePoint> first_frame;
  std::optional<TimePoint> refine;
  std::optional<TimePoint> frame;
  bool encoding = false;
};

bool due(const std::optional<TimePoint>& deadline, TimePoint now) { return deadline && *deadline <= now; }

// One branch's item if it has one ready now, taken without waiting.
std::optional<Turn> poll_branch(Branch branch, Loop& loop, bool local_clipboard_open, const Deadlines& deadlines,
                                TimePoint now) {
  switch (branch) {
    case Branch::Reader:
      if (auto item = loop.reader_items.poll()) return turn::Reader{std::move(*item)};
      return std::nullopt;
    case Branch::Shutdown:
      if (loop.shutdown.pending()) return turn::Shutdown{};
      return std::nullopt;
    case Branch::ClipboardOutgoing:
      if (!loop.clipboard) return std::nullopt;
      if (auto frame = loop.clipboard->poll_for_client()) return turn::ClipboardOutgoing{std::move(*frame)};
      return std::nullopt;
    case Branch::ClipboardLocal:
      if (!loop.clipboard || !local_clipboard_open) return std::nullopt;
      if (auto event = loop.clipboard->poll_local_event()) return turn::ClipboardLocal{std::move(*event)};
      return std::nullopt;
    case Branch::Capture:
      if (auto item = loop.capture_items.poll()) return turn::Capture{std::move(*item)};
      return std::nullopt;
    case Branch::WriteReport: {
      std::optional<Turn> written;
      (void)loop.writer->reports.try_receive([&](std::error_code ec, WriteReport report) {
        written = turn::Written{ec ? std::nullopt : std::optional<WriteReport>(std::move(report))};
      });
      return written;
    }
    case Branch::FirstFrameTimer:
      if (due(deadlines.first_frame, now)) return turn::FirstFrameTimer{};
      return std::nullopt;
    case Branch::RefineTimer:
      if (due(deadlines.refine, now)) return turn::RefineTimer{};
      return std::nullopt;
    case Branch::FrameTimer:
      if (deadlines.encoding ? loop.video.encoded() : due(deadlines.frame, now)) return turn::FrameTimer{};
      return std::nullopt;
  }
  return std::nullopt;
}

// The frame branch: the encoder's return while it has a frame, else the frame timer.
asio::awaitable<void> frame_branch_ready(VideoStream& video, bool encoding, asio::steady_timer& timer) {
  if (encoding) {
    co_await video.encoded_ready();
  } else {
    // A timer cancelled by the select returns instead of throwing.
    (void)co_await timer.async_wait(use_tuple);
  }
}

// Looks at every branch once, from `first` on in turn, and takes the first item ready. A
// busy session (a clipboard transfer, a stream of input) finds its next item here without
// setting up a wait on all nine sources.
std::optional<Turn> poll_turn(Loop& loop, bool local_clipboard_open, const Deadlines& deadlines, std::size_t first) {
  const TimePoint now = Clock::now();
  for (std::size_t k = 0; k < kBranches; ++k) {
    const auto branch = static_cast<Branch>((first + k) % kBranches);
    if (auto ready = poll_branch(branch, loop, local_clipboard_open, deadlines, now)) return ready;
  }
  return std::nullopt;
}

// What ended a wait: the item itself (a write report or a timer), or the branch that may
// have one now.
using Woken = std::variant<Turn, Branch>;

// Sleeps until some branch may have an item.
asio::awaitable<Woken> wait_turn(Loop& loop, bool local_clipboard_open, const Deadlines& deadlines) {
  auto executor = co_await asio::this_coro::executor;
  const TimePoint off = Clock::now() + kFarAway;
  asio::steady_timer first_frame_timer(executor, deadlines.first_frame.value_or(off));
  asio::steady_timer refine_timer(executor, deadlines.refine.value_or(off));
  asio::steady_timer frame_timer(executor, deadlines.frame.value_or(off));
  ClipboardService* clipboard = loop.clipboard;
  auto result = co_await transport::select(
      loop.reader_items.ready(), loop.shutdown.wait(), clipboard_for_client_ready(clipboard),
      local_clipboard_ready(local_clipboard_open ? clipboard : nullptr), loop.capture_items.ready(),
      loop.writer->reports.async_receive(deferred), first_frame_timer.async_wait(deferred),
      refine_timer.async_wait(deferred), frame_branch_ready(loop.video, deadlines.encoding, frame_timer));
  switch (static_cast<Branch>(result.index())) {
    case Branch::WriteReport: {
      auto& [ec, report] = std::get<std::size_t(Branch::WriteReport)>(result);
      co_return Turn(turn::Written{ec ? std::nullopt : std::optional<WriteReport>(std::move(report))});
    }
    case Branch::FirstFrameTimer:
      co_return Turn(turn::FirstFrameTimer{});
    case Branch::RefineTimer:
      co_return Turn(turn::RefineTimer{});
    default:
      std::visit(
          [](auto& completion) {
            if constexpr (std::is_same_v<std::tuple_element_t<0, std::decay_t<decltype(completion)>>,
                                         std::exception_ptr>) {
              if (auto& error = std::get<0>(completion)) std::rethrow_exception(error);
            }
          },
          result);
      co_return static_cast<Branch>(result.index());
  }
}

// Acts on one item the reader took from the client; none: the session goes on. Without
// `may_wait` what only the compositor's answers would complete is let go.
asio::awaitable<std::optional<SessionResult>> take_reader_item(Loop& loop, ReaderItem item, bool may_wait = true) {
  auto outcome = dispatch_reader_item(loop.router, loop.clipboard, std::move(item));
  if (auto* wait = std::get_if<dispatch_outcome::Wait>(&outcome); wait && may_wait) co_await std::move(wait->work);
  if (std::holds_alternative<dispatch_outcome::End>(outcome)) co_return SessionResult{};
  if (auto* fail = std::get_if<dispatch_outcome::Fail>(&outcome)) co_return tl::unexpected(std::move(fail->failure));
  co_return std::nullopt;
}

// Ends the session after a failed write. A client that resets its connection fails a
// write at once, while the reader learns of it only at the next look at the socket: when
// the reader ends within `limit` the session ends as the client's leaving, not as a failed
// write. What the reader took from the socket until then is acted on in order first, so
// the last keys typed before the client left still reach the desktop before the teardown
// lets go of the held ones. The limit holds however much a client whose reading side is
// gone goes on sending: past it no action waits any more, so the reader, which runs only
// while the session waits, takes nothing new, and the session ends once it has acted on
// what was taken.
asio::awaitable<SessionResult> end_after_failed_write(Loop& loop, const TransportError& error, Duration limit) {
  const TimePoint deadline = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto polled = loop.reader_items.poll()) {
      if (!*polled) {
        log_session.info("client disconnected");
        co_return SessionResult{};
      }
      const bool may_wait = Clock::now() < deadline;
      if (auto ended = co_await take_reader_item(loop, std::move(**polled), may_wait)) co_return std::move(*ended);
      continue;
    }
    if (Clock::now() >= deadline) co_return tl::unexpected(transport_failure(error));
    (void)co_await transport::select(loop.reader_items.ready(), timer.async_wait(deferred));
  }
}

asio::awaitable<SessionResult> end_with_client_error(const std::shared_ptr<WriterShared>& writer, Failure failure) {
  push_server_msg(*writer, error_message(proto::ERROR_SESSION, failure.full_text()));
  (void)co_await drain_writer_within(writer, kHostEndedWait);
  co_return tl::unexpected(std::move(failure));
}

asio::awaitable<SessionResult> run_main_loop(Loop loop) {
  auto executor = co_await asio::this_coro::executor;
  VideoStream& video = loop.video;
  bool recaptured = false;
  bool local_clipboard_open = true;

  for (;;) {
    if (auto step = video.run_frame_step(Clock::now()); !step) co_return tl::unexpected(std::move(step.error()));

    const bool first_frame_on = !video.started() && !recaptured;
    const Deadlines deadlines{first_frame_on ? std::optional(loop.first_frame_deadline) : std::nullopt,
                              video.refine_due(), video.frame_due(), video.encoding()};
    std::optional<Turn> ready =
        poll_turn(loop, local_clipboard_open, deadlines, transport::random_branch(kBranches));
    if (ready) {
      // The reader, the writer and the transfer tasks share this thread: let them run.
      co_await asio::post(executor, asio::use_awaitable);
    }
    while (!ready) {
      // Kept out of a larger expression: GCC 12 can destroy a temporary of a full
      // expression holding co_await twice.
      auto woken = co_await wait_turn(loop, local_clipboard_open, deadlines);
      if (auto* item = std::get_if<Turn>(&woken)) {
        ready = std::move(*item);
      } else {
        // The source that woke the wait is looked at first: what happened first is acted
        // on first (a client that vanished is seen gone before a write to it fails).
        ready = poll_turn(loop, local_clipboard_open, deadlines, std::size_t(std::get<Branch>(woken)));
      }
    }
    Turn& next = *ready;

    switch (static_cast<Branch>(next.index())) {
      case Branch::Reader: {
        auto& item = std::get<turn::Reader>(next).item;
        if (!item) {
          log_session.info("client disconnected");
          co_return SessionResult{};
        }
        if (auto ended = co_await take_reader_item(loop, std::move(*item))) co_return std::move(*ended);
        break;
      }
      case Branch::Shutdown: {
        loop.shutdown.take();
        log_session.info("session ended by signal");
        push_server_msg(*loop.writer, host_ended_message());
        auto drained = co_await drain_writer_within(loop.writer, kHostEndedWait);
        if (!drained || !*drained) log_session.warn("cannot tell the client that the host ended the session");
        co_return SessionResult{};
      }
      case Branch::ClipboardOutgoing: {
        auto& outgoing = std::get<turn::ClipboardOutgoing>(next).frame;
        push_server_msg(*loop.writer, std::move(outgoing.message), std::move(outgoing.payload));
        break;
      }
      case Branch::ClipboardLocal: {
        auto& event = std::get<turn::ClipboardLocal>(next).event;
        if (!event) {
          local_clipboard_open = false;
        } else if (loop.clipboard) {
          loop.clipboard->take_local_event(std::move(*event));
        }
        break;
      }
      case Branch::Capture: {
        auto& item = std::get<turn::Capture>(next).item;
        if (!item) co_return SessionResult{};
        auto handled = video.handle_capture_item(std::move(*item));
        if (!handled) co_return co_await end_with_client_error(loop.writer, std::move(handled.error()));
        if (*handled == CaptureOutcome::End) co_return SessionResult{};
        break;
      }
      case Branch::WriteReport: {
        auto& report = std::get<turn::Written>(next).report;
        if (!report) co_return tl::unexpected(Failure("writer task ended"));
        if (!*report) co_return co_await end_after_failed_write(loop, report->error(), kReaderEndWait);
        video.note_write(**report);
        break;
      }
      case Branch::FirstFrameTimer:
        log_session.info("no first frame yet; recapturing with full damage");
        recaptured = true;
        video.recapture();
        break;
      case Branch::RefineTimer:
      case Branch::FrameTimer:
        // The frame step at the top of the turn acts: it queues what the encoder made, or
        // hands it the frame that is due.
        break;
    }
  }
}

}  // namespace

asio::awaitable<tl::expected<void, Failure>> run_session(SessionOptions options, transport::ReadHalf read,
                                                         transport::WriteHalf write, ShutdownSignal shutdown,
                                                         EncoderSources sources) {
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
  const proto::ClientCaps caps = std::move(hello.caps);

  // Set-up.
  auto instance = find_hyprland_instance(options);
  if (!instance) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(instance.error())));

  Services services;
  if (options.output) {
    auto output = open_session_output(*instance, *options.output);
    if (!output) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(output.error())));
    services.output.emplace(std::move(*output));
  } else {
    auto created = co_await create_session_headless_output(*instance, caps);
    if (!created) co_return tl::unexpected(co_await report_setup_failure(write, shutdown, std::move(created.error())));
    ServedOutput served = served_output_of(*created);
    services.output.emplace(std::move(served), std::make_unique<HeadlessOutput>(std::move(*created)));
  }
  ServedOutput& output = services.output->served();
  log_session.info("session output ready", kv("output", output.name), kv("output.width", output.width),
                   kv("output.height", output.height), kv("headless", output.headless));
  // Whatever set-up reached when it fails is stopped before the client hears of it.
  auto fail_setup = [&](Failure failure) -> asio::awaitable<Failure> {
    stop_services(services, nullptr);
    co_return co_await report_setup_failure(write, shutdown, std::move(failure));
  };

  auto encoders = choose_video_tier(options, sources.open_gpu);

  if (auto sent = co_await transport::send_message(write, hello_ack_of(services)); !sent) {
    co_return tl::unexpected(transport_failure(sent.error()));
  }

  // The services queue messages for the client from the main loop on; the writer task
  // starts just before it.
  auto writer = std::make_shared<WriterShared>(executor);
  {
    auto pipeline = create_encode_pipeline(options, std::move(encoders), caps, output, 30, sources.open_cpu);
    if (!pipeline) co_return tl::unexpected(co_await fail_setup(std::move(pipeline.error())));
    services.video.emplace(std::move(*pipeline), VideoLinks{*writer, output, services.input, *instance, caps});
  }
  VideoStream& video = *services.video;

  if (auto sent = co_await transport::send_message(write, proto::ServerMsg::Ping{unix_time_ms()}); !sent) {
    co_return tl::unexpected(transport_failure(sent.error()));
  }
  if (auto sent = co_await transport::send_message(write, video.stream_config()); !sent) {
    co_return tl::unexpected(transport_failure(sent.error()));
  }

  auto capture_channel = transport::make_unbounded_channel<CaptureItem>(executor);
  // Runs on the capture thread; a closed channel drops the item (and returns any lease).
  auto forward_capture = [items = std::move(capture_channel.sender)](CaptureItem item) { items.send(std::move(item)); };
  if (auto started = video.start_capture(options, std::move(forward_capture)); !started) {
    co_return tl::unexpected(co_await fail_setup(std::move(started.error())));
  }
  if (auto started = services.input.start(options, output.name, hello.keymap); !started) {
    co_return tl::unexpected(co_await fail_setup(std::move(started.error())));
  }
  services.input.send_pointer_extent(Size{output.width, output.height}, output.scale);
  if (output.headless) centre_pointer(services.input, Size{output.width, output.height}, output.scale);

  services.clipboard = DesktopClipboard::start(executor, options.target);

  auto reader_channel = transport::make_unbounded_channel<ReaderItem>(executor);
  auto stop_reader = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, run_client_reader(std::move(reader), std::move(reader_channel.sender), stop_reader),
                 asio::bind_cancellation_slot(stop_reader->slot(), asio::detached));
  start_writer(writer, std::move(write));

  const TimePoint now = Clock::now();
  video.request_first_frame(now);

  SessionControl control(*writer);
  MirroredResize mirrored_resize(video, caps);
  HeadlessResize headless_resize(video, output, services.input, *instance, caps);
  Takes<ClientMsg::Resize>& resize =
      output.headless ? static_cast<Takes<ClientMsg::Resize>&>(headless_resize) : mirrored_resize;
  ClientRouter router(control, services.input, video, resize);
  auto result = co_await run_main_loop(Loop{video, router, services.clipboard.get(), writer, shutdown,
                                            reader_channel.receiver, capture_channel.receiver,
                                            now + kFirstFrameWait});

  // Teardown: nothing stays pressed on the remote desktop, the writer stops with what it
  // still had queued, then the services in their stage order. A signal the loop did not
  // end on, however late it came, asks to end now.
  shutdown.begin_teardown();
  stop_services(services, writer.get());
  // The reader would end by itself when the client goes; stopping it lets the runtime
  // wind down now.
  stop_reader->emit(asio::cancellation_type::all);
  co_return result;
}

}  // namespace ovrin::server
