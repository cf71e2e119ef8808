// The compositor's side of the bridge: selections made on the remote desktop offered to
// the client, and local applications pasting the client's offer.

#include <asio/experimental/awaitable_operators.hpp>
#include <ovrin-clipboard/file_list.hpp>
#include <ovrin-clipboard/mime.hpp>
#include <ovrin-async/blocking.hpp>
#include <ovrin-async/clock.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-utf8/utf8.hpp>

#include "log_targets.hpp"
#include "ovrin-server-desktop/clipboard_bridge.hpp"
#include "pipes.hpp"

namespace ovrin::server {
namespace {

using asio::experimental::awaitable_operators::operator&&;
using clipboard::TransferError;
using clipboard::TransferResult;

// The bounded channel between a paste's producer and its pipe writer holds at most 4 chunks.
constexpr std::size_t kPasteQueue = 4;

// The local paths a selection's uri-list names, or none when it cannot be read in time
// or is too large.
asio::awaitable<std::vector<std::string>> read_uri_list(std::shared_ptr<BridgeState> state,
                                                        fd::UniqueFd fd) {
  asio::posix::stream_descriptor pipe(state->engine->executor, fd.release());
  auto read = read_whole_pipe(pipe, kMaxLocalUriList);
  // The outer optional is empty on timeout. The inner one is empty when read_whole_pipe hit an
  // error or the size limit.
  auto text = co_await async::with_timeout(*state->engine->clock, kLocalUriListTime,
                                               std::move(read));
  if (!text || !*text) {
    log_clipboard.warn("clipboard uri-list unreadable or too large");
    co_return std::vector<std::string>{};
  }
  // Invalid UTF-8 is made valid before the list is parsed.
  co_return clipboard::parse_uri_list(utf8::to_valid(**text));
}

// Reads the selection's file list when it has one, builds the file offer off the executor, then
// sends the client a ClipboardOffer unless a newer selection has replaced this one.
asio::awaitable<void> offer_compositor_selection(std::shared_ptr<BridgeState> state,
                                                 std::uint64_t serial,
                                                 std::vector<std::string> types,
                                                 std::optional<std::string> file_list_type) {
  std::optional<fd::UniqueFd> list_pipe;
  if (file_list_type) {
    auto clipboard = state->clipboard;
    auto read = [clipboard, mime = *file_list_type] { return clipboard->read_selection(mime); };
    auto pipe = co_await async::run_blocking(std::move(read));
    // When the file list cannot be received, the offer goes out without files; the types are still
    // sent.
    if (pipe) {
      list_pipe.emplace(std::move(*pipe));
    } else {
      log_clipboard.warn("clipboard file-list receive failed", log::kv("error", pipe.error().text()));
    }
  }
  clipboard::FileOffer offer;
  if (list_pipe) {
    auto paths = co_await read_uri_list(state, std::move(*list_pipe));
    if (!paths.empty()) {
      auto build = [paths = std::move(paths)] { return clipboard::build_file_offer(paths); };
      auto built = co_await async::run_blocking(std::move(build));
      if (built) {
        offer = std::move(*built);
      } else {
        log_clipboard.warn("clipboard files not offered", log::kv("error", built.error().text()));
      }
    }
  }
  // The check comes after every await. For example, if selection 7 is still reading its list when
  // selection 8 arrives, 7 ends here without touching state->local or sending anything.
  if (state->local_serial != serial) co_return;  // a newer selection took over
  // The files are copied because offer.files is moved into the message below.
  state->local.files = offer.files;
  state->local.paths = std::move(offer.local_paths);
  clipboard::OutgoingItem item{
      proto::ClipboardOffer{static_cast<std::uint32_t>(serial), std::move(types),
                            std::move(offer.files), std::nullopt},
      {}};
  (void)co_await state->engine->outgoing.send(std::move(item));
}

// The serial is bumped before anything is awaited, so a still-running offer for an older selection
// sees that it is stale.
void take_selection(const std::shared_ptr<BridgeState>& state,
                    std::vector<std::string> mime_types) {
  const std::uint64_t serial = ++state->local_serial;
  auto types = clipboard::filter_offer_mime_types(mime_types);
  std::optional<std::string> file_list_type;
  // The file list is read only when a clipboard thread exists to read it from.
  if (state->clipboard) {
    const auto found = std::find_if(mime_types.begin(), mime_types.end(),
                                    [](const auto& m) { return clipboard::is_file_list_type(m); });
    if (found != mime_types.end()) file_list_type = *found;
  }
  // local keeps the unfiltered types that requests are matched against, while the client is sent
  // the filtered list. files and paths stay empty until the offer coroutine fills them, so a file
  // request arriving earlier fails the index check and is aborted.
  state->local = LocalOffer{std::move(mime_types), {}, {}, static_cast<std::uint32_t>(serial)};
  (void)async::spawn_local(
      state->engine->executor,
      offer_compositor_selection(state, serial, std::move(types), std::move(file_list_type)));
}

// Runs `produce` with a channel whose chunks are written into the application's pipe.
// When the application closed its end, that is the paste's result (a broken pipe), so
// the paste does not report success for data nobody took.
template <class Produce>
asio::awaitable<TransferResult<void>> into_pipe(asio::posix::stream_descriptor pipe,
                                                Produce produce) {
  // The receiver writes each chunk to the pipe while the producer fills the channel, with at most
  // kPasteQueue chunks in between.
  auto channel = async::make_bounded_channel<transport::Bytes>(pipe.get_executor(), kPasteQueue);
  auto produced = produce(std::move(channel.sender));
  auto drained = drain_into_pipe(std::move(channel.receiver), pipe);
  // Waits for both the producer and the writer to finish.
  auto [result, written] = co_await (std::move(produced) && std::move(drained));
  // A writer failure takes precedence, so a receive that succeeded into a closed pipe still
  // reports an I/O error.
  if (!written) {
    log_clipboard.debug("paste target closed early", log::kv("error", written.error().text()));
    co_return tl::unexpected(TransferError::io(std::move(written.error())));
  }
  co_return result;
}

// Returns the transfer that run_paste starts with a progress counter. The serial is the remote
// offer's serial when the application asked to paste.
PasteTransfer receive_clipboard_from_client(std::shared_ptr<BridgeState> state,
                                            std::uint32_t serial, std::string mime,
                                            std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  return [state, serial, mime, pipe](clipboard::ProgressCounter counter)
             -> asio::awaitable<TransferResult<void>> {
    // Takes the outer coroutine's captures and counter by reference; that frame is alive
    // throughout because into_pipe is awaited below.
    auto produce = [&](clipboard::ChunkChannel sink) -> asio::awaitable<TransferResult<void>> {
      proto::ClipboardItem item{proto::ClipboardItem::Mime{mime}};
      clipboard::ReceiveSink to_pipe{std::move(sink)};
      // One item is received, up to MAX_MIME_TRANSFER_BYTES, into the channel that feeds the pipe.
      auto received = co_await clipboard::receive_transfer(
          state->engine, serial, std::move(item), clipboard::MAX_MIME_TRANSFER_BYTES,
          std::move(to_pipe), counter);
      if (!received) co_return tl::unexpected(std::move(received.error()));
      co_return TransferResult<void>{};
    };
    // Moves the descriptor out of its shared holder, so each transfer uses its pipe once.
    co_return co_await into_pipe(std::move(*pipe), produce);
  };
}

// Works on a copy of the remote offer taken at paste time, including its serial, paste state and
// spool.
PasteTransfer receive_client_files(std::shared_ptr<BridgeState> state, std::string mime,
                                   RemoteOffer offer,
                                   std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  return [state, mime, offer, pipe](clipboard::ProgressCounter counter)
             -> asio::awaitable<TransferResult<void>> {
    auto produce = [&](clipboard::ChunkChannel sink) {
      return clipboard::receive_file_list(state->engine, offer.serial, offer.files, offer.paste,
                                          offer.spool, mime, std::move(sink), counter);
    };
    co_return co_await into_pipe(std::move(*pipe), produce);
  };
}

// Only a FIFO is accepted as a paste target. A file-list type is served only when the client
// offered files, and it needs a spool. The spool is created at the first file paste and kept in
// state->remote for later pastes of the same offer.
void paste_to_application(const std::shared_ptr<BridgeState>& state, std::string mime,
                          fd::UniqueFd fd) {
  auto writer = pipe_writer(state->engine->executor, std::move(fd));
  if (!writer) {
    log_clipboard.warn("paste target is not a pipe", log::kv("error", writer.error().text()));
    return;
  }
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(std::move(*writer));
  if (!clipboard::is_file_list_type(mime)) {
    auto transfer = receive_clipboard_from_client(state, state->remote.serial, mime, pipe);
    state->run_paste(PasteSubject{std::move(mime), {}}, std::move(transfer));
    return;
  }
  auto& remote = state->remote;
  // Returning drops the writer and closes the pipe, so the application reads an empty answer.
  if (remote.files.empty()) return;  // the writer closes: an empty answer
  if (!remote.spool) {
    auto spool = clipboard::prepare_spool_root();
    if (!spool) {
      log_clipboard.warn("clipboard spool dir", log::kv("error", spool.error().text()));
      return;
    }
    remote.spool = std::move(*spool);
  }
  // The copy of remote is taken after the spool is set, so the transfer sees it.
  auto transfer = receive_client_files(state, mime, remote, pipe);
  state->run_paste(PasteSubject{std::move(mime), remote.files}, std::move(transfer));
}

}  // namespace

// A Selection event starts a new local offer. Any other event is taken as a Send, meaning an
// application asking to paste.
void serve_local_paste(const ClipboardBridge& bridge, hypr::input::ClipboardEvent event) {
  const auto& state = bridge.state();
  if (auto* selection = std::get_if<hypr::input::clipboard::event::Selection>(&event)) {
    take_selection(state, std::move(selection->mime_types));
    return;
  }
  auto& send = std::get<hypr::input::clipboard::event::Send>(event);
  paste_to_application(state, std::move(send.mime), fd::UniqueFd(send.fd.release()));
}

}  // namespace ovrin::server
