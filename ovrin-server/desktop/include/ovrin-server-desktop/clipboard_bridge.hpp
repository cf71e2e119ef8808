#pragma once
// The server's clipboard glue between the compositor's data-control clipboard thread and
// the client's clipboard messages (through the session's transfer engine):
//   - a selection on the remote desktop is offered to the client, with its files;
//   - the client's requests for that offer are served from the compositor or the disk;
//   - the client's offer becomes the compositor's selection;
//   - a local application pasting it gets the data (or spooled copies of the files)
//     fetched from the client.
// Everything runs on the session's runtime thread, in its local tasks; only reads of the
// clipboard thread, the walk through offered directories and file opens hop to the
// blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <hypr-input/clipboard.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/clipboard_msg.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-clipboard/engine.hpp>
#include <ovrin-clipboard/files.hpp>
#include <ovrin-clipboard/progress_counter.hpp>
#include <ovrin-clipboard/receive.hpp>
#include <tl/expected.hpp>

namespace ovrin::server {

// Most bytes read of a local selection's file list.
inline constexpr std::size_t kMaxLocalUriList = 1048576;
inline constexpr std::chrono::seconds kLocalUriListTime{5};

// The clipboard thread as the bridge reaches it. Both calls may come from any thread;
// read_selection blocks for at most the thread's answer time.
class ClipboardThread {
 public:
  virtual ~ClipboardThread() = default;
  virtual void offer_selection(std::vector<std::string> mime_types) = 0;
  // The read end of a pipe the selection's owner writes `mime` into, or the thread's
  // error saying why not.
  [[nodiscard]] virtual hypr::input::Result<fd::UniqueFd> read_selection(const std::string& mime) = 0;
};

// The data-control thread "hypr-clip" behind that interface.
[[nodiscard]] std::shared_ptr<ClipboardThread> clipboard_thread_of(
    hypr::input::ClipboardHandle handle);

// What a paste on the remote desktop fetches: a MIME type, or (non-empty files) the file
// list of the client's offer in a file-list type.
struct PasteSubject {
  std::string mime;
  std::vector<proto::ClipboardFile> files;
};
using PasteTransfer =
    std::function<asio::awaitable<clipboard::TransferResult<void>>(clipboard::ProgressCounter)>;
// Starts a paste's transfer as a local task, under the session's progress tracking.
using PasteRunner = std::function<void(PasteSubject, PasteTransfer)>;

// What the server last announced to the client.
struct LocalOffer {
  std::vector<std::string> mime_types;  // as the clipboard thread reported them
  std::vector<proto::ClipboardFile> files;
  std::vector<std::string> paths;  // the local file answering each entry of files
  std::uint32_t serial = 0;
};

// The client's offer last mirrored on the compositor.
struct RemoteOffer {
  std::vector<proto::ClipboardFile> files;
  std::shared_ptr<clipboard::PasteState> paste;
  std::shared_ptr<clipboard::SpoolDir> spool;  // made on the first paste of its files
  std::uint32_t serial = 0;
};

struct BridgeState {
  std::shared_ptr<ClipboardThread> clipboard;  // null: the thread could not be started
  clipboard::EngineRef engine;
  PasteRunner run_paste;
  LocalOffer local;
  RemoteOffer remote;
  std::uint64_t local_serial = 0;  // selections seen so far
};

// One per session; tasks it starts share its state and may outlive a handler call.
class ClipboardBridge {
 public:
  explicit ClipboardBridge(std::shared_ptr<BridgeState> state) : state_(std::move(state)) {}
  [[nodiscard]] const std::shared_ptr<BridgeState>& state() const { return state_; }

 private:
  std::shared_ptr<BridgeState> state_;
};

[[nodiscard]] ClipboardBridge new_clipboard_bridge(std::shared_ptr<ClipboardThread> clipboard,
                                                   clipboard::EngineRef engine,
                                                   PasteRunner run_paste);

// The clipboard message of a client message, or the message itself when it is another kind.
[[nodiscard]] std::variant<proto::ClipboardMsg, proto::ClientMsg> clipboard_msg_from_client(
    proto::ClientMsg msg);

// Every clipboard message of the client, in arrival order, with a Data frame's bytes.
void handle_client_clipboard_msg(const ClipboardBridge& bridge, proto::ClipboardMsg msg,
                                 transport::Bytes payload);

// Every event of the clipboard thread, in arrival order.
void serve_local_paste(const ClipboardBridge& bridge, hypr::input::ClipboardEvent event);

}  // namespace ovrin::server
