#pragma once
// The seam between the session and the services that run beside its stream (the client's
// input, the video stream, the served output, and next the clipboard and notifications).
//
// The session is the host. It builds each service during its set-up, asks every service
// what it adds to the opening HelloAck, hands each client message to the one service that
// takes its kind (Takes<...>, routed by session/router.hpp), and stops the services in the
// teardown's fixed order of stages. Everything here runs on the session's thread.

#include <cstdint>
#include <variant>

#include <asio/awaitable.hpp>
#include <hypr-wl/worker.hpp>
#include <ovrin-proto/server_msg.hpp>

#include "failure.hpp"

namespace ovrin::server {

// What the session does after a client message.
namespace dispatch_outcome {
struct Continue {};
struct End {};  // the session ends without error
struct Fail {   // the session ends with this error
  Failure failure;
};
// The message needs waits (the compositor's answers): the loop awaits `work` before it
// takes anything else, then goes on.
struct Wait {
  asio::awaitable<void> work;
};
}  // namespace dispatch_outcome
using DispatchOutcome =
    std::variant<dispatch_outcome::Continue, dispatch_outcome::End, dispatch_outcome::Fail, dispatch_outcome::Wait>;

// The teardown's stages in the order they run. Between LetGo and Capture the session
// aborts its writer task (entries still queued are dropped). Capture and Input share one
// deadline for their threads, so a frozen compositor cannot hold the session twice.
enum class StopStage : std::uint8_t {
  LetGo,      // every thread still runs: nothing may stay pressed on the remote desktop
  Capture,    // the threads on the output, the reading one first...
  Input,      // ...then the injecting one
  Output,     // then the output itself (a private output is removed only now)
  Stream,     // what the stream held: its encoder (within a bound of its own) and its frames
  Clipboard,  // with the session's channels: the clipboard bridge, its thread, notifications
};
inline constexpr StopStage kStopStages[] = {StopStage::LetGo,  StopStage::Capture, StopStage::Input,
                                            StopStage::Output, StopStage::Stream,  StopStage::Clipboard};

class SessionService {
 public:
  SessionService() = default;
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;
  virtual ~SessionService() = default;

  // Adds what this service tells the client at the start to the HelloAck. Called once,
  // before any message goes to the service.
  virtual void add_to_hello_ack(proto::ServerMsg::HelloAck& ack) const { (void)ack; }

  // Called once for every stage of the teardown, in order (also when set-up ends early,
  // for the services built so far); a service acts at the stages that concern it.
  // `deadline` bounds any wait for a compositor thread.
  virtual void stop(StopStage stage, hypr::wl::Deadline deadline) {
    (void)stage;
    (void)deadline;
  }
};

// Taking one ClientMsg kind: the service acts on it and tells the session how to go on.
template <class Msg>
class TakesOne {
 public:
  virtual DispatchOutcome take(Msg& message) = 0;

 protected:
  ~TakesOne() = default;
};

// The ClientMsg kinds a service takes. A kind is taken by exactly one service of the
// session; the router does not compile while a kind has no taker or two.
template <class... Msgs>
class Takes : public TakesOne<Msgs>... {
 public:
  using TakesOne<Msgs>::take...;

 protected:
  ~Takes() = default;
};

}  // namespace ovrin::server
