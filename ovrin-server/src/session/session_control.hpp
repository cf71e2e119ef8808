#pragma once
// The client messages the session answers itself: a second Hello, Ping and Goodbye; and
// the clipboard kinds, which the reader hands over with their payload as clipboard items
// (so they never arrive here as messages).

#include <ovrin-proto/client_msg.hpp>

#include "session/service.hpp"
#include "session/writer.hpp"

namespace ovrin::server {

class SessionControl final
    : public Takes<proto::ClientMsg::Hello, proto::ClientMsg::Ping, proto::ClientMsg::Goodbye,
                   proto::ClientMsg::ClipboardOffer, proto::ClientMsg::ClipboardRequest,
                   proto::ClientMsg::ClipboardData, proto::ClientMsg::ClipboardAck, proto::ClientMsg::ClipboardAbort> {
 public:
  explicit SessionControl(WriterShared& writer) : writer_(writer) {}

  DispatchOutcome take(proto::ClientMsg::Hello& msg) override;
  DispatchOutcome take(proto::ClientMsg::Ping& msg) override;
  DispatchOutcome take(proto::ClientMsg::Goodbye& msg) override;
  DispatchOutcome take(proto::ClientMsg::ClipboardOffer& msg) override;
  DispatchOutcome take(proto::ClientMsg::ClipboardRequest& msg) override;
  DispatchOutcome take(proto::ClientMsg::ClipboardData& msg) override;
  DispatchOutcome take(proto::ClientMsg::ClipboardAck& msg) override;
  DispatchOutcome take(proto::ClientMsg::ClipboardAbort& msg) override;

 private:
  WriterShared& writer_;
};

}  // namespace ovrin::server
