// Each client message reaches the one service that takes its kind, and the session goes
// on as that service says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/router.hpp"

namespace ovrin::server {
namespace {

using proto::ClientMsg;

std::vector<std::string> took;

// Appends the label to `took` and answers Continue, so every handler built on it leaves the
// session going and leaves a trace the test can compare in order.
DispatchOutcome note(const char* what) {
  took.emplace_back(what);
  return dispatch_outcome::Continue{};
}

// Takes the input kinds and answers Continue.
struct Keys final : Takes<ClientMsg::Key, ClientMsg::PointerMotion, ClientMsg::PointerButton, ClientMsg::PointerAxis,
                          ClientMsg::Locks, ClientMsg::Keymap> {
  // Keys takes six kinds and Rest twelve, with no kind in both, so each message routed below has
  // exactly one possible taker; the label names both the service and the kind.
  DispatchOutcome take(ClientMsg::Key&) override { return note("keys: key"); }
  DispatchOutcome take(ClientMsg::PointerMotion&) override { return note("keys: motion"); }
  DispatchOutcome take(ClientMsg::PointerButton&) override { return note("keys: button"); }
  DispatchOutcome take(ClientMsg::PointerAxis&) override { return note("keys: axis"); }
  DispatchOutcome take(ClientMsg::Locks&) override { return note("keys: locks"); }
  DispatchOutcome take(ClientMsg::Keymap&) override { return note("keys: keymap"); }
};

// Takes everything else; Goodbye ends the session, a second Hello fails it.
struct Rest final
    : Takes<ClientMsg::Hello, ClientMsg::Resize, ClientMsg::FrameAck, ClientMsg::RequestKeyframe,
            ClientMsg::ClipboardOffer, ClientMsg::ClipboardRequest, ClientMsg::ClipboardData, ClientMsg::Ping,
            ClientMsg::Goodbye, ClientMsg::ClipboardAck, ClientMsg::ClipboardAbort, ClientMsg::Pong> {
  // The failure text is read back through `full_text()` at the end of the test, so it must stay
  // exactly "second Hello".
  DispatchOutcome take(ClientMsg::Hello&) override { return dispatch_outcome::Fail{Failure("second Hello")}; }
  DispatchOutcome take(ClientMsg::Resize&) override { return note("rest: resize"); }
  DispatchOutcome take(ClientMsg::FrameAck&) override { return note("rest: ack"); }
  DispatchOutcome take(ClientMsg::RequestKeyframe&) override { return note("rest: keyframe"); }
  // The five clipboard kinds share one label, so the recorded trace cannot tell them apart; the
  // test routes none of them.
  DispatchOutcome take(ClientMsg::ClipboardOffer&) override { return note("rest: clipboard"); }
  DispatchOutcome take(ClientMsg::ClipboardRequest&) override { return note("rest: clipboard"); }
  DispatchOutcome take(ClientMsg::ClipboardData&) override { return note("rest: clipboard"); }
  DispatchOutcome take(ClientMsg::Ping&) override { return note("rest: ping"); }
  // End is returned without `note`, so Goodbye adds nothing to `took`.
  DispatchOutcome take(ClientMsg::Goodbye&) override { return dispatch_outcome::End{}; }
  DispatchOutcome take(ClientMsg::ClipboardAck&) override { return note("rest: clipboard"); }
  DispatchOutcome take(ClientMsg::ClipboardAbort&) override { return note("rest: clipboard"); }
  DispatchOutcome take(ClientMsg::Pong&) override { return note("rest: pong"); }
};

TEST(MessageRouter, EachKindReachesItsOneTakerAndItsOutcomeComesBack) {
  Keys keys;
  Rest rest;
  // Each service is passed to the router by reference.
  MessageRouter<Keys, Rest> router(keys, rest);

  // The kinds alternate between the two services (Keys, Rest, Rest, Keys, Rest), so the expected
  // trace shows that calls follow message order rather than being grouped by service.
  std::vector<ClientMsg> messages{ClientMsg::Key{30, true}, ClientMsg::Resize{800, 600, 1.0F}, ClientMsg::Ping{7},
                                  ClientMsg::PointerMotion{1.0, 2.0}, ClientMsg::Pong{7}};
  // `took` is global and shared by both services, so it is cleared before the loop and holds only
  // these five calls.
  took.clear();
  for (auto& message : messages) {
    EXPECT_TRUE(std::holds_alternative<dispatch_outcome::Continue>(router.route(message)));
  }
  EXPECT_EQ(took, (std::vector<std::string>{"keys: key", "rest: resize", "rest: ping", "keys: motion", "rest: pong"}));

  ClientMsg goodbye = ClientMsg::Goodbye{};
  // Goodbye is routed after the five Continue messages; the route of Hello that follows shows that
  // an End outcome does not stop later routing.
  EXPECT_TRUE(std::holds_alternative<dispatch_outcome::End>(router.route(goodbye)));
  ClientMsg hello = ClientMsg::Hello{};
  const auto failed = router.route(hello);
  // ASSERT rather than EXPECT, because `std::get` on the next line throws if the variant holds
  // another alternative.
  ASSERT_TRUE(std::holds_alternative<dispatch_outcome::Fail>(failed));
  EXPECT_EQ(std::get<dispatch_outcome::Fail>(failed).failure.full_text(), "second Hello");
}

}  // namespace
}  // namespace ovrin::server
