#pragma once
// Acting on one item of the reader task: a client message goes to the one service that
// takes its kind, a clipboard message to the clipboard service (dropped without one), a
// broken protocol ends the session.

#include <ovrin-proto/client_msg.hpp>

#include "input/input_service.hpp"
#include "session/clipboard_service.hpp"
#include "session/reader_item.hpp"
#include "session/router.hpp"
#include "session/session_control.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server {

// Every ClientMsg kind and the service that takes it; a kind no service takes does not
// compile. The Resize taker depends on the output served.
using ClientRouter = MessageRouter<SessionControl, InputService, VideoStream, Takes<proto::ClientMsg::Resize>>;

[[nodiscard]] DispatchOutcome dispatch_reader_item(ClientRouter& router, ClipboardService* clipboard,
                                                   ReaderItem item);

}  // namespace ovrin::server
