#pragma once
// Acting on one item from the reader task: each ClientMsg kind has its handler here, so a
// new kind does not compile until it is handled.

#include <variant>

#include <ovrin-proto/client_msg.hpp>

#include "failure.hpp"
#include "session/reader.hpp"
#include "session/session_state.hpp"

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
[[nodiscard]] DispatchOutcome dispatch_reader_item(SessionState& state, ReaderItem item);

}  // namespace ovrin::server
