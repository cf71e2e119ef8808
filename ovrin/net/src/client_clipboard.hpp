#pragma once
// A session's half of clipboard sharing, on the tab's network thread: what the local
// desktop and the server currently offer, serving the server's requests for local data,
// pastes of the server's data for the window, and their progress reports. The desktop
// clipboard itself is only touched by the window, reached through the tab's channels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <ovrin-log/rate_limit.hpp>
#include <ovrin-proto/clipboard_msg.hpp>
#include <ovrin-clipboard/engine.hpp>
#include <ovrin-clipboard/files.hpp>
#include <ovrin-clipboard/progress.hpp>
#include <ovrin-clipboard/receive.hpp>
#include <ovrin-async/local_task.hpp>

#include "ovrin-net/network_thread.hpp"
#include "outgoing.hpp"

namespace ovrin::net {

// The server's latest offer and what its file pastes share.
struct ServerOffer {
  std::vector<proto::ClipboardFile> files;
  std::shared_ptr<clipboard::PasteState> paste_state;
  std::shared_ptr<clipboard::SpoolDir> spool;  // made at the offer's first file paste
  std::uint32_t serial = 0;
};

struct ClientClipboard {
  EventSender events{nullptr};
  clipboard::EngineRef engine;
  clipboard::ProgressRegistryRef progress;
  // The serial of the local offer in force; the open-file tasks look at it after opening.
  std::shared_ptr<std::optional<std::uint32_t>> local_offer = std::make_shared<std::optional<std::uint32_t>>();
  std::vector<std::string> local_mime_types;
  clipboard::FileOffer local_files;
  std::uint64_t local_token = 0;
  ServerOffer server_offer;
  std::uint32_t local_serial = 0;
  std::uint32_t seen_server_serial = 0;
  // What runs beside the engine's own tasks and must end with the session: pumps to and
  // from the window, file opens, spool grace periods; and the progress ids of pastes.
  std::vector<async::TaskHandle> tasks;
  // The pumps of the window's reads of the local selection; a withdrawal ends them, so
  // the reads stop.
  std::vector<async::TaskHandle> local_reads;
  std::shared_ptr<std::unordered_set<std::uint32_t>> pastes = std::make_shared<std::unordered_set<std::uint32_t>>();
  // The server can ask for a local file that will not open as often as it likes.
  std::shared_ptr<ovrin::log::RateLimit> file_open_warnings = std::make_shared<ovrin::log::RateLimit>();
};

using ClientClipboardRef = std::shared_ptr<ClientClipboard>;

// Reports of the registry go to the window as `Transfer` events.
[[nodiscard]] ClientClipboardRef new_client_clipboard(clipboard::EngineRef engine, EventSender events);

// The session ended: every transfer and task of the clipboard ends, and a spool that
// nothing else holds goes.
void end_client_clipboard(ClientClipboard& clipboard);

// Every clipboard message of the server, with the chunk of a `Data`.
void handle_server_clipboard_msg(const ClientClipboardRef& clipboard, proto::ClipboardMsg msg,
                                 transport::Bytes payload);

// Every clipboard command of the window, in the order sent.
void handle_clipboard_command(const ClientClipboardRef& clipboard, UiCommand command);

// Writes every item of the engine's outgoing channel as the client message of the same
// meaning, in channel order, until every sender is gone.
asio::awaitable<void> forward_clipboard_messages(async::BoundedReceiver<clipboard::OutgoingItem> items,
                                                 OutgoingSender out);

}  // namespace ovrin::net
