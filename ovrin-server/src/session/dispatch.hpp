#pragma once
// Acting on one message from the client (the five clipboard kinds never come here).

#include <variant>

#include <ovrin-proto/client_msg.hpp>

#include "failure.hpp"
#include "session_state.hpp"

namespace ovrin::server {

namespace dispatch_outcome {
struct Continue {};
struct End {};
struct Fail {
  Failure failure;
};
}  // namespace dispatch_outcome
using DispatchOutcome = std::variant<dispatch_outcome::Continue, dispatch_outcome::End, dispatch_outcome::Fail>;

[[nodiscard]] DispatchOutcome dispatch_client_msg(SessionState& state, proto::ClientMsg message);

// Sends a command to the input thread; dropped without a word when there is none or it
// has gone.
void forward_input(SessionState& state, hypr::input::InputCmd command);

}  // namespace ovrin::server
