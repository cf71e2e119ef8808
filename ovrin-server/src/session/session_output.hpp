#pragma once
// The output the session serves, as a service: it names the output in the HelloAck and
// is released in the teardown's Output stage, after the threads on it were joined (a
// private headless output is removed only then).

#include <memory>

#include <ovrin-server-desktop/headless_output.hpp>

#include "session/messages.hpp"
#include "session/service.hpp"

namespace ovrin::server {

class SessionOutput final : public SessionService {
 public:
  explicit SessionOutput(ServedOutput output, std::unique_ptr<HeadlessOutput> headless = nullptr)
      : output_(std::move(output)), headless_(std::move(headless)) {}

  // The video and input services read it; a mirrored output's mode change and a headless
  // output's resize rewrite it.
  [[nodiscard]] ServedOutput& served() { return output_; }
  [[nodiscard]] const ServedOutput& served() const { return output_; }

  void add_to_hello_ack(proto::ServerMsg::HelloAck& ack) const override { add_output_to_hello_ack(ack, output_); }

  void stop(StopStage stage, hypr::wl::Deadline /*deadline*/) override {
    if (stage == StopStage::Output) headless_.reset();
  }

 private:
  ServedOutput output_;
  std::unique_ptr<HeadlessOutput> headless_;  // a private output made for this session
};

}  // namespace ovrin::server
