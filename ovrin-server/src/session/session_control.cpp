/*
 * Answers the client messages that the session handles itself. Each handler returns a
 * DispatchOutcome telling the dispatcher to continue, end or fail; only Ping writes anything back.
 */
#include "session/session_control.hpp"

#include "session/messages.hpp"

namespace ovrin::server {

using proto::ClientMsg;

// Reaching this handler means a Hello already opened the session, so the connection fails.
DispatchOutcome SessionControl::take(ClientMsg::Hello&) {
  return dispatch_outcome::Fail{Failure("unexpected second Hello")};
}

// Sends the client's own timestamp back beside the server's Unix time in milliseconds.
DispatchOutcome SessionControl::take(ClientMsg::Ping& msg) {
  push_server_msg(writer_, proto::ServerMsg::Pong{msg.t, unix_time_ms()});
  return dispatch_outcome::Continue{};
}

// Ends the session without a failure.
DispatchOutcome SessionControl::take(ClientMsg::Goodbye&) { return dispatch_outcome::End{}; }

// These handlers drop the message and keep the session running.
DispatchOutcome SessionControl::take(ClientMsg::ClipboardOffer&) { return dispatch_outcome::Continue{}; }
DispatchOutcome SessionControl::take(ClientMsg::ClipboardRequest&) { return dispatch_outcome::Continue{}; }
DispatchOutcome SessionControl::take(ClientMsg::ClipboardData&) { return dispatch_outcome::Continue{}; }
DispatchOutcome SessionControl::take(ClientMsg::ClipboardAck&) { return dispatch_outcome::Continue{}; }
DispatchOutcome SessionControl::take(ClientMsg::ClipboardAbort&) { return dispatch_outcome::Continue{}; }

}  // namespace ovrin::server
