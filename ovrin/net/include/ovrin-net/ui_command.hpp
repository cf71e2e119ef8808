#pragma once
// What the window asks of a tab's network thread. Each command says whether it belongs
// to clipboard sharing (`clipboard`), which the session hands to its clipboard state.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <ovrin-proto/client_msg.hpp>

#include "ovrin-net/clipboard_seam.hpp"

namespace ovrin::net {

namespace ui_command {

// One message for the server; the window sends Resize, Key, PointerMotion,
// PointerButton, PointerAxis and Locks (Locks reaches only a server that announced
// "lock-state").
struct Send {
  static constexpr bool clipboard = false;
  proto::ClientMsg msg;
};

// The integer output zoom the window wants.
struct Zoom {
  static constexpr bool clipboard = false;
  std::int32_t zoom = 1;
};

// The local selection is gone.
struct LocalOfferWithdrawn {
  static constexpr bool clipboard = true;
};

// The window has seen the server's offer with this serial.
struct RemoteOfferSeen {
  static constexpr bool clipboard = true;
  std::uint32_t serial = 0;
};

// A new local selection to offer to the server.
struct LocalOffer {
  static constexpr bool clipboard = true;
  std::vector<std::string> mime_types;
  std::vector<proto::ClipboardFile> files;
  std::vector<std::string> local_paths;  // one per entry of `files`
  std::uint64_t offer_generation = 0;   // the window's clipboard generation it was built from
};

// Paste one item of the server's offer into `sink`, the producer's end of the window's
// chunk channel; the outcome goes into `status` before `sink` closes. A command dropped
// unhandled abandons the channel, so the window's paste still ends.
struct Paste {
  static constexpr bool clipboard = true;
  std::string mime_type;
  std::uint32_t serial = 0;
  std::shared_ptr<ClipboardChunkSink> sink;
  std::shared_ptr<PasteStatus> status;
};

// The user cancelled the transfer with this progress id.
struct CancelTransfer {
  static constexpr bool clipboard = true;
  std::uint32_t id = 0;
};

using Variant = std::variant<Send, Zoom, LocalOfferWithdrawn, RemoteOfferSeen, LocalOffer, Paste, CancelTransfer>;

}  // namespace ui_command

struct UiCommand : ui_command::Variant {
  using variant::variant;
  using Send = ui_command::Send;
  using Zoom = ui_command::Zoom;
  using LocalOfferWithdrawn = ui_command::LocalOfferWithdrawn;
  using RemoteOfferSeen = ui_command::RemoteOfferSeen;
  using LocalOffer = ui_command::LocalOffer;
  using Paste = ui_command::Paste;
  using CancelTransfer = ui_command::CancelTransfer;

  // The commands that belong to clipboard sharing.
  [[nodiscard]] bool is_clipboard() const {
    return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::clipboard; },
                      static_cast<const ui_command::Variant&>(*this));
  }
};

}  // namespace ovrin::net
