#pragma once
// A loopback stand-in for ovrin-server: for every connection it reads the client's Hello,
// sends the scripted messages, then either closes or stays quiet until the client goes.
// It notes when each connection came and went.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ovrin-proto/server_msg.hpp>

#include "process.hpp"

namespace ovrin::ui::testing {

// HelloAck and StreamConfig of a 1920x1080 CPU stream.
[[nodiscard]] std::vector<proto::ServerMsg> handshake();

class ScriptedServer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class After : std::uint8_t { Close, StayOpen };

  ScriptedServer(std::vector<proto::ServerMsg> script, After after);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  [[nodiscard]] std::string address() const;
  // When each connection was accepted and when it closed, in order.
  [[nodiscard]] std::vector<std::pair<Clock::time_point, Clock::time_point>> connections();

 private:
  void serve(int client);

  std::vector<proto::ServerMsg> script_;
  After after_;
  Listener listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_clients_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> connections_;
};

}  // namespace ovrin::ui::testing
