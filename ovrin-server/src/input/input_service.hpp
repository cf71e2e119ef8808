#pragma once
// The client's input on its way to the compositor: the session's input thread, the
// ClientMsg kinds it takes as input commands, the pointer's extent, and letting go of
// everything held when the session ends. A command for an input thread that is absent
// or gone is dropped without a word.

#include <optional>
#include <string>

#include <hypr-input/input_thread.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/service.hpp"
#include "session/session_options.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::Key& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::PointerMotion& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::PointerButton& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::PointerAxis& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::Locks& msg);
[[nodiscard]] hypr::input::InputCmd input_command(proto::ClientMsg::Keymap&& msg);

class InputService final
    : public SessionService,
      public Takes<proto::ClientMsg::Key, proto::ClientMsg::PointerMotion, proto::ClientMsg::PointerButton,
                   proto::ClientMsg::PointerAxis, proto::ClientMsg::Locks, proto::ClientMsg::Keymap> {
 public:
  // Starts the input thread on the output named `output` with the client's keymap (the
  // compositor's own when it is empty).
  [[nodiscard]] tl::expected<void, Failure> start(const SessionOptions& options, const std::string& output,
                                                  const std::string& keymap);

  void forward(hypr::input::InputCmd command);
  // The absolute pointer's extent for an output of `size` pixels at `scale`.
  void send_pointer_extent(Size size, float scale);

  DispatchOutcome take(proto::ClientMsg::Key& msg) override;
  DispatchOutcome take(proto::ClientMsg::PointerMotion& msg) override;
  DispatchOutcome take(proto::ClientMsg::PointerButton& msg) override;
  DispatchOutcome take(proto::ClientMsg::PointerAxis& msg) override;
  DispatchOutcome take(proto::ClientMsg::Locks& msg) override;
  DispatchOutcome take(proto::ClientMsg::Keymap& msg) override;

  // LetGo: nothing stays pressed on the remote desktop. Input: the thread is joined.
  void stop(StopStage stage, hypr::wl::Deadline deadline) override;

 private:
  // Forwards a client message's command; the session goes on whatever became of it.
  DispatchOutcome pass_on(hypr::input::InputCmd command);

  std::optional<hypr::input::InputHandle> thread_;
};

}  // namespace ovrin::server
