/*
 * Builders that start a scripted server listening on a list of steps and give the common steps and
 * the client's TCP target short names, so each session test reads as the sequence of messages the
 * server sends and waits for.
 */
#pragma once
// Short names for the scripted server's steps, shared by the session tests.

#include <memory>
#include <string>
#include <vector>

#include <fake-server/fake_server.hpp>
#include <gtest/gtest.h>

#include "ovrin-net/network_thread.hpp"

namespace ovrin::net::testing {

using ovrin::testing::FakeServer;
using ovrin::testing::Recorded;
using ovrin::testing::Script;
using ovrin::testing::Step;
using ovrin::testing::type_name;
namespace step = ovrin::testing::step;

// A listen failure is recorded as a non-fatal test failure and the caller gets nullptr.
inline std::unique_ptr<FakeServer> serve(std::vector<Step> steps) {
  auto server = FakeServer::listen(Script{std::move(steps)});
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

inline ConnectTarget tcp(const FakeServer& server) {
  return TcpAddress{"127.0.0.1:" + std::to_string(server.port())};
}

inline step::Send send(proto::ServerMsg msg) { return step::Send{std::move(msg), {}}; }
inline const Step kWaitHello = step::WaitFor{"Hello"};
// Advertises lock-state by default; SessionLocks passes other spellings.
inline Step ack(std::vector<std::string> features = {"lock-state"}) {
  return send(ovrin::testing::hello_ack(1, std::move(features)));
}
inline Step config(std::uint32_t w = 1920, std::uint32_t h = 1080,
                   proto::ChromaMode chroma = proto::ChromaMode::Single420) {
  return send(ovrin::testing::stream_config(w, h, chroma));
}

}  // namespace ovrin::net::testing
