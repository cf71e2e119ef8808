#pragma once
// A session of the server program on the desktop services: hypr-sim, the server listening
// on a loopback port (or on its standard input and output), and a connected client. Waits
// poll the stand-in's record or the server's log; their time limits are safety nets only.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hypr-sim/sim_process.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {

using Strings = std::vector<std::string>;

// Polls `done` until it holds or `timeout` passes; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline bool contains(const Strings& all, std::string_view one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

struct DesktopSession {
  hypr::sim::SimProcess sim;
  hypr::sim::ScopedEnv env;
  std::optional<ServerProcess> server;
  std::optional<Client> client;

  // `before_server` runs once the stand-in is up (the test may take names, outputs, ...).
  // `program`: the server program, the real one unless a test needs a variant.
  static std::unique_ptr<DesktopSession> start(Strings sim_args, Strings server_args,
                                               const std::function<void(DesktopSession&)>& before_server = {},
                                               const std::string& log_filter = "info",
                                               const std::string& program = server_path(), Link link = Link::Tcp) {
    auto sim = hypr::sim::SimProcess::start(std::move(sim_args));
    if (!sim) {
      ADD_FAILURE() << sim.error();
      return nullptr;
    }
    auto env = sim->client_env();
    auto session = std::unique_ptr<DesktopSession>(new DesktopSession{std::move(*sim), std::move(env), {}, {}});
    session->env.set("OVRIN_LOG", log_filter).set("NO_COLOR", "1").set("OVRIN_RENDER_NODE", "/nonexistent/renderD128");
    if (before_server) before_server(*session);
    auto served = start_server(link, std::move(server_args), session->sim.runtime_dir() / "server.log", program);
    if (!served) {
      ADD_FAILURE() << served.error();
      return nullptr;
    }
    session->server.emplace(std::move(served->server));
    session->client.emplace(std::move(served->client));
    return session;
  }

  // Sends the Hello; the HelloAck, or the message that came instead.
  std::optional<Received> hello(proto::ClientMsg::Hello hello = good_hello()) {
    EXPECT_TRUE(client->send(hello));
    auto first = client->recv();
    if (!first) ADD_FAILURE() << client->last_error() << "\n" << server->log();
    return first;
  }

  // Hello, then HelloAck, Ping and StreamConfig; the HelloAck and the StreamConfig.
  std::optional<std::pair<proto::ServerMsg::HelloAck, proto::ServerMsg::StreamConfig>> open(
      proto::ClientMsg::Hello hello_msg = good_hello()) {
    auto ack = hello(std::move(hello_msg));
    auto ping = client->recv();
    auto config = client->recv();
    if (!ack || !ping || !config) return std::nullopt;
    const auto* hello_ack = std::get_if<proto::ServerMsg::HelloAck>(&ack->message);
    const auto* stream = std::get_if<proto::ServerMsg::StreamConfig>(&config->message);
    if (!hello_ack || !stream) {
      ADD_FAILURE() << "no HelloAck and StreamConfig:\n" << server->log();
      return std::nullopt;
    }
    return std::pair(*hello_ack, *stream);
  }

  std::string control(const std::string& command) const {
    auto reply = sim.control(command);
    EXPECT_TRUE(reply && reply->rfind("ok", 0) == 0) << command << ": " << (reply ? *reply : reply.error());
    return reply ? *reply : reply.error();
  }

  bool ipc_seen(std::string_view command, std::chrono::milliseconds timeout = 20s) const {
    return eventually([&] { return contains(sim.ipc_commands(), command); }, timeout);
  }

  bool logged(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return eventually([&] { return server->log().find(text) != std::string::npos; }, timeout);
  }

  // Waits until every message the client sent before has been handled (the server answers
  // a Ping sent after them); the StreamConfigs that came meanwhile.
  std::size_t barrier() {
    constexpr std::uint64_t kMark = 4242;
    EXPECT_TRUE(client->send(proto::ClientMsg::Ping{kMark}));
    std::size_t configs = 0;
    while (auto got = client->recv()) {
      if (const auto* pong = std::get_if<proto::ServerMsg::Pong>(&got->message); pong && pong->t == kMark) return configs;
      configs += std::holds_alternative<proto::ServerMsg::StreamConfig>(got->message) ? 1 : 0;
    }
    ADD_FAILURE() << "no Pong: " << client->last_error();
    return configs;
  }
};

}  // namespace ovrin::server::testing
