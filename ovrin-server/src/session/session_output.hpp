#pragma once
// The output the session serves, as a service: it names the output in the HelloAck and
// is released in the teardown's Output stage, after the threads on it were joined.

#include "session/messages.hpp"
#include "session/service.hpp"

namespace ovrin::server {

class SessionOutput final : public SessionService {
 public:
  explicit SessionOutput(ServedOutput output) : output_(std::move(output)) {}

  // The video and input services read it; a mirrored output's mode change rewrites it.
  [[nodiscard]] ServedOutput& served() { return output_; }
  [[nodiscard]] const ServedOutput& served() const { return output_; }

  void add_to_hello_ack(proto::ServerMsg::HelloAck& ack) const override { add_output_to_hello_ack(ack, output_); }

 private:
  ServedOutput output_;
};

}  // namespace ovrin::server
