#pragma once
// The server's offer on the display clipboard: a content provider that lists the offered
// formats and, when a local application pastes, writes the data the tab's session fetches
// from the server into the application's stream once the whole transfer has arrived.

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ovrin-net/network_thread.hpp>

#include "ovrin-ui/app.hpp"

G_BEGIN_DECLS
#define OVRIN_TYPE_REMOTE_CLIPBOARD (ovrin_remote_clipboard_get_type())
G_DECLARE_FINAL_TYPE(OvrinRemoteClipboard, ovrin_remote_clipboard, OVRIN, REMOTE_CLIPBOARD, GdkContentProvider)
G_END_DECLS

namespace ovrin::ui {

// Does not keep the tab's command channel open: a closed tab's provider fails its pastes.
using WeakCommandSender = transport::WeakUnboundedSender<net::UiCommand>;

// A provider of the server offer `serial` listing `formats` (in order).
[[nodiscard]] GRef<OvrinRemoteClipboard> new_remote_clipboard(std::vector<std::string> formats,
                                                              WeakCommandSender target, std::uint32_t serial);

// The clipboard's content is a provider this window published.
[[nodiscard]] bool holds_remote_clipboard(GdkClipboard* clipboard);

// Places the server's offer of a tab on `clipboard`, or takes the window's own provider
// off it when the offer has nothing to announce. The tab has already acknowledged it.
void publish_remote_offer(GdkClipboard* clipboard, const net::CommandSender& tab_commands,
                          const net::UiEvent::RemoteOffer& offer);

}  // namespace ovrin::ui
