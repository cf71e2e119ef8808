/*
 * Connects a session's clipboard on the network thread to the window and the engine. Server
 * messages pass through the engine first, and what it hands back is routed here: requests for
 * local data go to handle_request and new offers to take_server_offer. Window commands reach the
 * functions below through ClipboardCommandHandler. Requests are served either from the window's
 * selection, through a ChunkChannel pumped into a bounded stream, or from an offered file opened
 * on a blocking thread. Pastes run a receive transfer whose chunks pass through a pump to the
 * window's channel. Every spawned task is kept in `tasks` or `local_reads`, so a withdrawal or the
 * session's end can cancel it.
 */
#include "client_clipboard.hpp"

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <ovrin-clipboard/mime.hpp>
#include <ovrin-async/blocking.hpp>
#include <ovrin-clipboard/progress_report.hpp>
#include <ovrin-clipboard/serve.hpp>
#include <ovrin-async/local_task.hpp>

#include "chunk_pumps.hpp"
#include "log_targets.hpp"

namespace ovrin::net {

using ovrin::log::kv;
using clipboard::TransferError;
using clipboard::TransferResult;

namespace {

// Items queued between the engine's side and a pump towards or from the window.
constexpr std::size_t kPumpQueueLen = 1;

// Handles of finished tasks are dropped before the new one is stored, so the vector holds only
// tasks that may still be running and does not grow with every task ever spawned.
void keep_task(std::vector<async::TaskHandle>& tasks, async::TaskHandle task) {
  std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); });
  tasks.push_back(std::move(task));
}

void cancel_tasks(std::vector<async::TaskHandle>& tasks) {
  // The handles are taken out first, which leaves the member empty, and each one is then
  // cancelled; a later keep_task starts from an empty list.
  for (const auto& task : std::exchange(tasks, {})) task.cancel();
}

// ---- serving the server's requests ---------------------------------------------------

void serve_local_mime(ClientClipboard& clipboard, std::uint32_t id, const std::string& requested) {
  const auto& engine = clipboard.engine;
  // A type that the local offer did not list is refused with an abort, and nothing reaches the
  // window.
  if (!clipboard::match_offered_type(requested, clipboard.local_mime_types)) {
    clipboard::send_abort(*engine, id);
    return;
  }
  auto channel = std::make_shared<ChunkChannel>();
  // The window gets the producer end; if it drops the sink without closing, the sink's destructor
  // abandons the producer.
  auto sink = std::make_shared<ClipboardChunkSink>(channel, ClipboardChunkSink::End::Producer);
  // A closed event channel makes send return false: the request is aborted, and the channel and
  // sink are dropped here.
  if (!clipboard.events.send(UiEvent::LocalRequest{requested, std::move(sink), clipboard.local_token})) {
    clipboard::send_abort(*engine, id);
    return;
  }
  // With a queue length of 1, the pump can run at most one item ahead of the serve loop.
  auto stream = async::make_bounded_channel<clipboard::StreamItem>(engine->executor, kPumpQueueLen);
  // Kept in local_reads, so withdrawing the local offer cancels this pump and the window's read
  // stops.
  keep_task(clipboard.local_reads,
            async::spawn_local(engine->executor, pump_window_chunks(std::move(channel), std::move(stream.sender))));
  clipboard::start_serving(engine, id, clipboard::ChunkSource(std::move(stream.receiver)));
}

// `slot` counts the request against the serving bound while its file opens.
asio::awaitable<void> open_and_serve_file(clipboard::EngineRef engine,
                                          std::shared_ptr<const std::optional<std::uint32_t>> local_offer,
                                          std::shared_ptr<ovrin::log::RateLimit> warnings, std::string path,
                                          std::uint32_t serial, std::uint32_t id,
                                          [[maybe_unused]] clipboard::ServingSlot slot) {
  // The path is captured by copy because the lambda runs on another thread. Any exception from the
  // open becomes an io_error IoError, so the coroutine always gets an expected back.
  auto open = [path] {
    try {
      return clipboard::open_offered_file(path);
    } catch (const std::exception&) {
      return tl::expected<clipboard::ChunkSource, clipboard::IoError>(
          tl::unexpected(clipboard::IoError{std::make_error_code(std::errc::io_error), "background task failed"}));
    }
  };
  // The open runs off the network thread, and the thread's loop keeps running while it waits.
  auto opened = co_await async::run_blocking(std::move(open));
  // The offer may have been replaced or withdrawn during the open. `local_offer` is shared, so
  // this reads the current serial, and an empty optional never equals `serial`. This is checked
  // before the open result, so a stale request is aborted even when the file opened.
  if (*local_offer != serial) {
    log_clipboard.debug("clipboard offer revoked while opening a file", kv("id", id), kv("serial", serial));
    clipboard::send_abort(*engine, id);
    co_return;  // the opened file closes with `opened`
  }
  // Failed opens are logged through the shared rate limiter, because the server can repeat such
  // requests.
  if (!opened) {
    warnings->warn(log_clipboard, "clipboard file open failed", kv("id", id), kv("path", path),
                   kv("error", opened.error().text()));
    clipboard::send_abort(*engine, id);
    co_return;
  }
  clipboard::start_serving(engine, id, std::move(*opened));
}

void handle_request(ClientClipboard& clipboard, const proto::ClipboardRequest& request) {
  const auto& engine = clipboard.engine;
  // A request against an older serial is aborted before it can take a serving slot.
  if (*clipboard.local_offer != request.serial) {
    log_clipboard.debug("clipboard request against a replaced offer", kv("id", request.id),
                        kv("serial", request.serial));
    clipboard::send_abort(*engine, request.id);
    return;
  }
  auto slot = clipboard::reserve_serving(engine, request.id);
  // An empty reservation ends the request here, and this function sends no abort for it.
  if (!slot) return;
  // A Mime item is served from the window's selection; any other item is read as a File index into
  // the offered paths.
  if (const auto* mime = std::get_if<proto::ClipboardItem::Mime>(&request.item)) {
    serve_local_mime(clipboard, request.id, mime->mime_type);
    return;
  }
  const auto index = std::get<proto::ClipboardItem::File>(request.item).index;
  // An index past the offered paths is refused with an abort.
  if (index >= clipboard.local_files.local_paths.size()) {
    clipboard::send_abort(*engine, request.id);
    return;
  }
  // The path string and the shared serial are passed by value into the coroutine, so a later
  // change to local_files does not affect an open already under way.
  keep_task(clipboard.tasks, async::spawn_local(engine->executor,
                                             open_and_serve_file(engine, clipboard.local_offer,
                                                                 clipboard.file_open_warnings,
                                                                 clipboard.local_files.local_paths[index],
                                                                 request.serial, request.id, std::move(*slot))));
}

void take_server_offer(ClientClipboard& clipboard, proto::ClipboardOffer offer) {
  const auto& engine = clipboard.engine;
  // The whole offer is replaced with a fresh PasteState and no spool yet. A previous spool is
  // handed to remove_spool_later rather than dropped at once, and that task sits in `tasks` so the
  // session's end cancels it.
  auto previous = std::exchange(clipboard.server_offer,
                                ServerOffer{offer.files, std::make_shared<clipboard::PasteState>(engine->executor),
                                            nullptr, offer.serial});
  if (previous.spool) {
    keep_task(clipboard.tasks, clipboard::remove_spool_later(std::move(previous.spool), engine->executor, engine->clock));
  }
  (void)clipboard.events.send(
      UiEvent::RemoteOffer{std::move(offer.mime_types), std::move(offer.files), offer.serial});
}

// ---- pastes for the window -----------------------------------------------------------

// The window's paste: its chunk channel and outcome. Whatever way the paste ends, the
// window sees the channel end; the outcome is written first when there is one.
struct PasteTarget {
  // `channel` is initialised from the member `sink`, which is declared before it, so the
  // moved-from parameter is never read.
  PasteTarget(std::shared_ptr<ClipboardChunkSink> sink_, std::shared_ptr<PasteStatus> status_)
      : sink(std::move(sink_)), channel(sink->channel), status(std::move(status_)) {}
  // The defaulted move leaves the source's pointers null, so the moved-from object's destructor
  // closes nothing.
  PasteTarget(PasteTarget&&) = default;
  PasteTarget(const PasteTarget&) = delete;
  PasteTarget& operator=(const PasteTarget&) = delete;
  PasteTarget& operator=(PasteTarget&&) = delete;
  // The body runs before the members are destroyed, so the channel is closed normally first. When
  // the sink's destructor then calls abandon_producer, it returns early because the producer is
  // already closed.
  ~PasteTarget() {
    if (channel) channel->close_producer();
  }

  void fail(const std::string& error) const {
    // PasteStatus keeps only the first outcome, so a later set from the transfer cannot overwrite
    // this error.
    if (status) status->set(error);
  }

  // The producer's end: a paste that never got this far abandons the data instead.
  std::shared_ptr<ClipboardChunkSink> sink;
  std::shared_ptr<ChunkChannel> channel;
  std::shared_ptr<PasteStatus> status;
};

// Runs one receiving transfer with its chunks going through a pump to the window, and
// writes its outcome for the window once every chunk was handed over.
using ReceiveFn =
    std::function<asio::awaitable<TransferResult<void>>(clipboard::ChunkChannel, clipboard::ProgressCounter)>;

// The chunk path is receive → bounded `chunks` channel → pump → the window's ChunkChannel. A
// second channel of capacity 1 carries the pump's delivered flag back.
asio::awaitable<TransferResult<void>> paste_through_pump(std::shared_ptr<PasteTarget> target, ReceiveFn receive,
                                                         clipboard::ProgressCounter counter) {
  auto executor = co_await asio::this_coro::executor;
  auto chunks = async::make_bounded_channel<transport::Bytes>(executor, kPumpQueueLen);
  auto pumped = async::make_bounded_channel<bool>(executor, 1);
  auto pump = [](async::BoundedReceiver<transport::Bytes> received, std::shared_ptr<ChunkChannel> to,
                 async::BoundedSender<bool> done) -> asio::awaitable<void> {
    const bool delivered = co_await pump_received_chunks(std::move(received), std::move(to));
    (void)co_await done.send(delivered);
  };
  struct StopPump {
    async::TaskHandle task;
    // StopPump cancels the pump whenever this coroutine's frame goes, including when the transfer
    // is cancelled mid-way.
    ~StopPump() { task.cancel(); }
  } stop{async::spawn_local(executor, pump(std::move(chunks.receiver), target->channel, std::move(pumped.sender)))};
  // The transfer owns the only chunk sender, so once it finishes and the sender is gone, the
  // pump's receive side ends and the pump reports.
  auto result = co_await receive(std::move(chunks.sender), std::move(counter));
  (void)co_await pumped.receiver.recv();  // every chunk is with the window now
  // Success is stored as no error (nullopt); failure is stored as the error's text.
  target->status->set(result ? std::nullopt : std::optional<std::string>(result.error().text()));
  co_return result;
}

void track_paste(const ClientClipboard& clipboard, std::shared_ptr<PasteTarget> target, std::string label,
                 std::optional<std::uint64_t> total, ReceiveFn receive) {
  // The id exists only once track_transfer_progress returns. The coroutine therefore captures this
  // pointer and reads `*id` only when its body runs.
  auto id = std::make_shared<std::uint32_t>(0);
  *id = clipboard::track_transfer_progress(
      clipboard.progress, std::move(label), total,
      [target = std::move(target), receive = std::move(receive), pastes = clipboard.pastes,
       id](clipboard::ProgressCounter counter) -> asio::awaitable<TransferResult<void>> {
        // Removes the id from `pastes` on every exit of the paste, so end_client_clipboard cancels
        // only pastes still tracked.
        struct Forget {
          std::unordered_set<std::uint32_t>& pastes;
          std::uint32_t id;
          ~Forget() { pastes.erase(id); }
        } forget{*pastes, *id};
        co_return co_await paste_through_pump(target, receive, std::move(counter));
      });
  clipboard.pastes->insert(*id);
}

void start_file_paste(ClientClipboard& clipboard, const std::shared_ptr<PasteTarget>& target, std::string mime,
                      std::uint32_t serial) {
  auto& offer = clipboard.server_offer;
  // Each failure below writes the error while the caller still holds `target`. The window
  // therefore sees the outcome before the channel end that follows when the last reference goes.
  if (serial != offer.serial) {
    target->fail("the offer was replaced");
    return;
  }
  if (offer.files.empty()) {
    target->fail("no files offered");
    return;
  }
  // The spool is made at the offer's first file paste and kept in the offer, so later file pastes
  // of the same offer share it.
  if (!offer.spool) {
    auto spool = clipboard::prepare_spool_root();
    if (!spool) {
      target->fail(fmt::format("clipboard spool dir: {}", spool.error().text()));
      return;
    }
    offer.spool = std::move(*spool);
  }
  auto [label, total] = clipboard::files_label(offer.files);
  // The lambda copies the files and shares the paste state and spool, so replacing the server
  // offer does not change a paste already running.
  ReceiveFn receive = [engine = clipboard.engine, files = offer.files, state = offer.paste_state, spool = offer.spool,
                       mime = std::move(mime), serial](clipboard::ChunkChannel sink, clipboard::ProgressCounter counter)
      -> asio::awaitable<TransferResult<void>> {
    co_return co_await clipboard::receive_file_list(engine, serial, files, state, spool, mime, std::move(sink),
                                                    std::move(counter));
  };
  track_paste(clipboard, target, std::move(label), total, std::move(receive));
}

void start_mime_paste(const ClientClipboard& clipboard, const std::shared_ptr<PasteTarget>& target, std::string mime,
                      std::uint32_t serial) {
  auto label = clipboard::mime_label(mime);
  // The serial is the server's to check: it refuses a request for a replaced offer.
  ReceiveFn receive = [engine = clipboard.engine, mime = std::move(mime), serial](
                          clipboard::ChunkChannel sink,
                          clipboard::ProgressCounter counter) -> asio::awaitable<TransferResult<void>> {
    // Named: GCC 12 destroys a class prvalue argument inside co_await twice.
    proto::ClipboardItem item = proto::ClipboardItem::Mime{mime};
    clipboard::ReceiveSink to = std::move(sink);
    // The received size is capped at MAX_MIME_TRANSFER_BYTES.
    std::optional<std::uint64_t> limit = clipboard::MAX_MIME_TRANSFER_BYTES;
    auto received = co_await clipboard::receive_transfer(engine, serial, std::move(item), limit, std::move(to),
                                                         std::move(counter));
    // Only the error is passed on; a successful result's value is dropped.
    if (!received) co_return tl::unexpected(std::move(received.error()));
    co_return TransferResult<void>{};
  };
  track_paste(clipboard, target, std::move(label), std::nullopt, std::move(receive));
}

void start_paste(ClientClipboard& clipboard, UiCommand::Paste paste) {
  // Without a sink or a status there is nothing to report to, so the command is dropped silently.
  if (!paste.sink || !paste.status) return;
  auto target = std::make_shared<PasteTarget>(std::move(paste.sink), std::move(paste.status));
  // The MIME type alone chooses between a file-list paste and a plain data paste.
  if (clipboard::is_file_list_type(paste.mime_type)) {
    start_file_paste(clipboard, target, std::move(paste.mime_type), paste.serial);
  } else {
    start_mime_paste(clipboard, target, std::move(paste.mime_type), paste.serial);
  }
}

// ---- the local offer -----------------------------------------------------------------

void withdraw_local_offer(ClientClipboard& clipboard) {
  // Resetting the shared serial makes open-file tasks still running abort their requests once
  // their open finishes.
  clipboard.local_offer->reset();
  clipboard.local_mime_types.clear();
  clipboard.local_files = {};
  clipboard::abort_all_transfers(*clipboard.engine);
  cancel_tasks(clipboard.local_reads);
}

void take_local_offer(ClientClipboard& clipboard, UiCommand::LocalOffer offer) {
  ++clipboard.local_serial;  // wraps
  *clipboard.local_offer = clipboard.local_serial;
  // The window's offer generation is sent with every LocalRequest this offer's data is served
  // through.
  clipboard.local_token = offer.offer_generation;
  clipboard.local_mime_types = offer.mime_types;
  clipboard.local_files = clipboard::FileOffer{offer.files, std::move(offer.local_paths)};
  // The message also carries the last server serial the window reported seeing.
  proto::ClipboardOffer message{clipboard.local_serial, std::move(offer.mime_types), std::move(offer.files),
                                clipboard.seen_server_serial};
  // A closed channel drops the offer.
  clipboard::queue_clipboard_msg(*clipboard.engine, std::move(message));
}

// One overload per clipboard command: a new one without its handling fails to compile.
// The other commands are the session's own and never arrive here.
struct ClipboardCommandHandler {
  ClientClipboard& clipboard;

  void operator()(const UiCommand::LocalOfferWithdrawn&) const { withdraw_local_offer(clipboard); }
  void operator()(const UiCommand::RemoteOfferSeen& seen) const { clipboard.seen_server_serial = seen.serial; }
  void operator()(UiCommand::LocalOffer& offer) const { take_local_offer(clipboard, std::move(offer)); }
  void operator()(UiCommand::Paste& paste) const { start_paste(clipboard, std::move(paste)); }
  void operator()(const UiCommand::CancelTransfer& cancel) const {
    clipboard::cancel_transfer_progress(clipboard.progress, cancel.id);
  }
  // Commands that are not clipboard commands match this empty overload; the constraint keeps a
  // clipboard command without its own overload from matching it.
  template <class Command>
    requires(!Command::clipboard)
  void operator()(const Command&) const {}
};

}  // namespace

ClientClipboardRef new_client_clipboard(clipboard::EngineRef engine, EventSender events) {
  auto clipboard = std::make_shared<ClientClipboard>();
  clipboard->server_offer.paste_state = std::make_shared<clipboard::PasteState>(engine->executor);
  // The reporter copies `events` before the member is moved into the struct below, so both hold a
  // sender.
  clipboard->progress = clipboard::new_progress_registry(
      engine->executor, engine->clock, [events](std::uint32_t id, const clipboard::TransferProgress& report) {
        (void)events.send(UiEvent::Transfer{id, report});  // a window gone drops it
      });
  clipboard->events = std::move(events);
  clipboard->engine = std::move(engine);
  return clipboard;
}

void end_client_clipboard(ClientClipboard& clipboard) {
  // The set is swapped out before cancelling. Each paste's Forget then erases from the now-empty
  // set rather than from the one being iterated.
  auto pastes = std::exchange(*clipboard.pastes, {});
  for (const auto id : pastes) clipboard::cancel_transfer_progress(clipboard.progress, id);
  cancel_tasks(clipboard.tasks);
  cancel_tasks(clipboard.local_reads);
  clipboard::abort_all_transfers(*clipboard.engine);
  // The offer's reference to the spool is dropped, and the spool goes once nothing else holds it.
  clipboard.server_offer.spool.reset();
}

void handle_server_clipboard_msg(const ClientClipboardRef& clipboard, proto::ClipboardMsg msg,
                                 transport::Bytes payload) {
  // The engine handles the message, and only what it returns needs clipboard-level handling here.
  auto passed = clipboard::handle_clipboard_message(clipboard->engine, std::move(msg), std::move(payload));
  if (!passed) return;
  if (auto* request = std::get_if<proto::ClipboardRequest>(&*passed)) {
    handle_request(*clipboard, *request);
  } else if (auto* offer = std::get_if<proto::ClipboardOffer>(&*passed)) {
    take_server_offer(*clipboard, std::move(*offer));
  }
}

void handle_clipboard_command(const ClientClipboardRef& clipboard, UiCommand command) {
  std::visit(ClipboardCommandHandler{*clipboard}, static_cast<ui_command::Variant&>(command));
}

asio::awaitable<void> forward_clipboard_messages(async::BoundedReceiver<clipboard::OutgoingItem> items,
                                                 OutgoingSender out) {
  // The loop ends when every sender is gone, or early when the outgoing channel refuses a message.
  while (auto item = co_await items.recv()) {
    auto msg = std::visit([](auto& m) { return proto::ClientMsg(std::move(m)); },
                          static_cast<proto::ClipboardMsg::variant&>(item->msg));
    if (!out.send(OutgoingMessage{std::move(msg), std::move(item->payload)})) co_return;
  }
}

}  // namespace ovrin::net
