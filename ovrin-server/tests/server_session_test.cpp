// Whole sessions of the server program against the hypr-sim stand-in: the stream and its
// pictures, input reaching the compositor, pings, and every way a session ends.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <hypr-sim/picture.hpp>
#include <hypr-sim/sim_process.hpp>
#include <hypr-wl/worker.hpp>
#include <ovrin-proto/psnr.hpp>
#include <ovrin-sw/cpu_decoder.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {
namespace {

using json = nlohmann::json;
using proto::ChromaMode;
using proto::ClientMsg;
using proto::ServerMsg;

constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 480;
// Measured on the still picture at the starting bitrate (best of the first frame and three
// refinements): 45.4 dB for Single420 and 46.0 dB for Dual420. Much lower means a wrong
// picture, a colour fault or a size mix-up.
constexpr double kMinPsnr = 38.0;

std::vector<std::string> sim_args(const char* picture) {
  return {"--output", "DP-1,640x480", "--capture-picture", picture};
}

// The stand-in, the server listening on a loopback port, and a connected client.
struct Session {
  hypr::sim::SimProcess sim;
  std::optional<hypr::sim::ScopedEnv> env;
  std::optional<ServerProcess> server;
  std::optional<Client> client;

  static std::unique_ptr<Session> start(std::vector<std::string> server_args = {}, const char* picture = "still") {
    auto sim = hypr::sim::SimProcess::start(sim_args(picture));
    if (!sim) {
      ADD_FAILURE() << sim.error();
      return nullptr;
    }
    auto session = std::unique_ptr<Session>(new Session{std::move(*sim), {}, {}, {}});
    session->env.emplace(session->sim.client_env());
    session->env->set("OVRIN_LOG", "info").set("NO_COLOR", "1").set("OVRIN_RENDER_NODE", "/nonexistent/renderD128");
    auto served = start_listening(std::move(server_args), session->sim.runtime_dir() / "server.log");
    if (!served) {
      ADD_FAILURE() << served.error();
      return nullptr;
    }
    session->server.emplace(std::move(served->server));
    session->client.emplace(std::move(served->client));
    return session;
  }

  // Hello, then HelloAck, Ping and StreamConfig in this order.
  std::optional<ServerMsg::StreamConfig> open(ClientMsg::Hello hello = good_hello()) {
    EXPECT_TRUE(client->send(hello));
    auto ack = client->recv();
    auto ping = client->recv();
    auto config = client->recv();
    if (!ack || !ping || !config) {
      ADD_FAILURE() << client->last_error() << "\n" << server->log();
      return std::nullopt;
    }
    const auto* hello_ack = std::get_if<ServerMsg::HelloAck>(&ack->message);
    EXPECT_NE(hello_ack, nullptr);
    if (hello_ack) {
      EXPECT_EQ(hello_ack->session, (proto::SessionInfo{false, "DP-1"}));
      EXPECT_EQ(hello_ack->outputs, (std::vector<proto::OutputInfo>{{"DP-1", 640, 480, 1000}}));
    }
    EXPECT_TRUE(std::holds_alternative<ServerMsg::Ping>(ping->message));
    const auto* stream = std::get_if<ServerMsg::StreamConfig>(&config->message);
    EXPECT_NE(stream, nullptr);
    if (!stream) return std::nullopt;
    return *stream;
  }

  // Requests of one virtual device kind, waiting (bounded) until `done` holds.
  std::vector<json> device_requests(std::string_view interface, const std::function<bool(const std::vector<json>&)>& done) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      out.clear();
      for (auto& entry : sim.record()) {
        if (entry.is_object() && entry.value("interface", "") == interface) out.push_back(entry);
      }
      if (done(out)) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }
};

// A session streaming a moving picture whose compositor then stops answering (SIGSTOP), so
// its ending has to wait out the compositor threads' time limit.
std::unique_ptr<Session> streaming_with_a_frozen_compositor() {
  auto s = Session::start({}, "moving");
  if (!s || !s->open()) return nullptr;
  if (!s->client->recv_until<ServerMsg::VideoFrame>()) {
    ADD_FAILURE() << s->client->last_error();
    return nullptr;
  }
  EXPECT_EQ(::kill(s->sim.pid(), SIGSTOP), 0);
  return s;
}

std::size_t count_requests(const std::vector<json>& requests, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const json& r) { return r["request"] == name; }));
}

// PSNR of the colour channels of a decoded picture against the stand-in's still picture.
double psnr_against_still(const proto::BgraFrame& decoded) {
  std::vector<std::uint8_t> painted(static_cast<std::size_t>(kWidth) * kHeight * 4);
  hypr::sim::paint_picture({painted, kWidth, kHeight, kWidth * 4, 1}, hypr::sim::PictureMode::Still, 1);
  std::vector<std::uint8_t> a, b;
  for (std::size_t i = 0; i < painted.size(); i += 4) {
    a.insert(a.end(), painted.begin() + static_cast<std::ptrdiff_t>(i), painted.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    b.insert(b.end(), decoded.data.begin() + static_cast<std::ptrdiff_t>(i),
             decoded.data.begin() + static_cast<std::ptrdiff_t>(i) + 3);
  }
  return proto::psnr(a, b);
}

TEST(ServerSession, StreamsTheMirroredOutputOnTheCpuTier) {
  struct Case {
    std::vector<std::string> server_args;
    ChromaMode chroma;
  };
  for (const auto& c : {Case{{}, ChromaMode::Single420}, Case{{"--full-chroma"}, ChromaMode::Dual420}}) {
    SCOPED_TRACE(c.chroma == ChromaMode::Dual420 ? "Dual420" : "Single420");
    auto s = Session::start(c.server_args);
    ASSERT_TRUE(s);
    auto config = s->open();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->chroma, c.chroma);
    EXPECT_EQ(config->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
    EXPECT_EQ(config->width, 640u);
    EXPECT_EQ(config->height, 480u);
    EXPECT_EQ(config->view_width, 640u);
    EXPECT_EQ(config->fps_cap, 30u);
    EXPECT_EQ(config->scale_milli, 1000u);

    const bool dual = c.chroma == ChromaMode::Dual420;
    auto decoder = sw::new_cpu_decoder(dual, config->width, config->height);
    ASSERT_TRUE(decoder);
    // The first frame, then the refinements of the still picture.
    double best = 0.0;
    for (std::uint64_t expected_id = 0; expected_id < 4; ++expected_id) {
      std::vector<std::uint8_t> payload;
      auto frame = s->client->recv_until<ServerMsg::VideoFrame>(kDueLimit, &payload);
      ASSERT_TRUE(frame) << s->client->last_error() << s->server->log();
      EXPECT_EQ(frame->frame_id, expected_id);
      EXPECT_EQ(frame->pts_us % 1000, 0u);
      EXPECT_EQ(frame->damage, (std::vector<proto::Rect>{{0, 0, kWidth, kHeight}}));
      if (expected_id == 0) {
        EXPECT_TRUE(frame->keyframe);
      }
      ASSERT_EQ(payload.size(), std::size_t{frame->data_len} + frame->aux_len);
      EXPECT_EQ(frame->aux_len > 0, dual);
      const std::span<const std::uint8_t> main(payload.data(), frame->data_len);
      std::optional<std::span<const std::uint8_t>> aux;
      if (dual) aux = std::span<const std::uint8_t>(payload.data() + frame->data_len, frame->aux_len);
      auto picture = sw::decode_cpu_frame(*decoder, main, aux);
      ASSERT_TRUE(picture) << picture.error().text();
      ASSERT_TRUE(*picture);
      best = std::max(best, psnr_against_still(**picture));
      ASSERT_TRUE(s->client->send(ClientMsg::FrameAck{frame->frame_id, 0}));
    }
    EXPECT_GT(best, kMinPsnr);
    std::cout << (dual ? "Dual420" : "Single420") << " PSNR against the stand-in's picture: " << best << " dB\n";
    EXPECT_TRUE(s->client->send(ClientMsg::Goodbye{}));
    EXPECT_EQ(s->server->wait_exit(), std::optional<int>(0)) << s->server->log();
  }
}

// A render node that is no device: the GPU cannot open, the reason is logged, and the
// client still gets a decodable stream on the CPU tier.
TEST(ServerSession, ARenderNodeThatIsNoDeviceStreamsOnTheCpuTier) {
  const auto node = std::filesystem::temp_directory_path() / ("ovrin-plain-node-" + std::to_string(::getpid()));
  std::ofstream(node) << "not a device\n";
  auto s = Session::start({"--render-node", node.string()});
  ASSERT_TRUE(s);
  auto config = s->open();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
  EXPECT_EQ(config->chroma, ChromaMode::Single420);
  std::vector<std::uint8_t> payload;
  auto frame = s->client->recv_until<ServerMsg::VideoFrame>(10s, &payload);
  ASSERT_TRUE(frame) << s->client->last_error() << s->server->log();
  EXPECT_TRUE(frame->keyframe);
  auto decoder = sw::new_cpu_decoder(false, config->width, config->height);
  ASSERT_TRUE(decoder);
  auto picture = sw::decode_cpu_frame(*decoder, std::span<const std::uint8_t>(payload.data(), frame->data_len),
                                      std::nullopt);
  ASSERT_TRUE(picture) << picture.error().text();
  EXPECT_TRUE(*picture);
  const auto log = s->server->log();
  EXPECT_NE(log.find("no usable GPU; falling back to the CPU pipeline error=\"va-api: no VA-API device: "),
            std::string::npos)
      << log;
  EXPECT_TRUE(s->client->send(ClientMsg::Goodbye{}));
  EXPECT_EQ(s->server->wait_exit(), std::optional<int>(0)) << s->server->log();
  std::filesystem::remove(node);
}

TEST(ServerSession, ClientInputReachesTheCompositor) {
  auto s = Session::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  auto& client = *s->client;
  ASSERT_TRUE(client.send(ClientMsg::Key{30, true}));
  // A message kind no build knows (variant 40) between two keys is skipped.
  const std::uint8_t unknown[] = {0x82, 0x18, 0x28, 0x80};
  ASSERT_TRUE(client.send_body(unknown));
  ASSERT_TRUE(client.send(ClientMsg::Key{30, false}));
  ASSERT_TRUE(client.send(ClientMsg::PointerMotion{100.0, 50.0}));
  ASSERT_TRUE(client.send(ClientMsg::PointerButton{272, true}));
  ASSERT_TRUE(client.send(ClientMsg::PointerButton{272, false}));
  ASSERT_TRUE(client.send(ClientMsg::PointerAxis{proto::ScrollAxis::Vertical, 15.0, 1, false}));
  ASSERT_TRUE(client.send(ClientMsg::Locks{true, false}));

  const auto keys = s->device_requests("zwp_virtual_keyboard_v1", [](const auto& r) {
    return count_requests(r, "key") >= 2 && count_requests(r, "modifiers") >= 1;
  });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> key_events;
  for (const auto& r : keys) {
    if (r["request"] == "key") key_events.emplace_back(r["args"][1].get<std::uint32_t>(), r["args"][2].get<std::uint32_t>());
  }
  EXPECT_EQ(key_events, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{30, 1}, {30, 0}}));
  EXPECT_GE(count_requests(keys, "modifiers"), 1u) << "Caps Lock";

  const auto pointer = s->device_requests("zwlr_virtual_pointer_v1", [](const auto& r) {
    return count_requests(r, "button") >= 2 && count_requests(r, "axis_discrete") >= 1;
  });
  EXPECT_GE(count_requests(pointer, "motion_absolute"), 1u);
  EXPECT_EQ(count_requests(pointer, "button"), 2u);
  EXPECT_EQ(count_requests(pointer, "axis_discrete"), 1u);

  // A new keymap replaces the virtual keyboard's.
  const auto keymaps_before = count_requests(keys, "keymap");
  ASSERT_TRUE(client.send(ClientMsg::Keymap{""}));  // empty: ignored
  ASSERT_TRUE(client.send(ClientMsg::Keymap{"xkb_keymap { xkb_keycodes { include \"evdev\" }; xkb_types { include "
                                            "\"complete\" }; xkb_compatibility { include \"complete\" }; "
                                            "xkb_symbols { include \"pc+de\" }; };"}));
  const auto after = s->device_requests(
      "zwp_virtual_keyboard_v1", [&](const auto& r) { return count_requests(r, "keymap") > keymaps_before; });
  EXPECT_EQ(count_requests(after, "keymap"), keymaps_before + 1);
}

TEST(ServerSession, AWindowSmallerThanTheMirroredOutputShrinksTheStream) {
  auto s = Session::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->recv_until<ServerMsg::VideoFrame>());
  // 320x200 is below the smallest request (320x240) and changes nothing.
  ASSERT_TRUE(s->client->send(ClientMsg::Resize{320, 200, 1.0F}));
  ASSERT_TRUE(s->client->send(ClientMsg::Resize{400, 240, 1.0F}));
  auto config = s->client->recv_until<ServerMsg::StreamConfig>();
  ASSERT_TRUE(config) << s->client->last_error() << s->server->log();
  // The output keeps its aspect: 640x480 scaled by min(400/640, 240/480) = 0.5.
  EXPECT_EQ(config->width, 320u);
  EXPECT_EQ(config->height, 240u);
  EXPECT_EQ(config->view_width, 320u);
  EXPECT_EQ(config->view_height, 240u);
  EXPECT_EQ(config->scale_milli, 500u);

  auto decoder = sw::new_cpu_decoder(false, 320, 240);
  ASSERT_TRUE(decoder);
  std::vector<std::uint8_t> payload;
  auto frame = s->client->recv_until<ServerMsg::VideoFrame>(kDueLimit, &payload);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe) << "a new encoder starts with a keyframe";
  EXPECT_EQ(frame->damage, (std::vector<proto::Rect>{{0, 0, 320, 240}}));
  auto picture = sw::decode_cpu_frame(*decoder, payload, std::nullopt);
  ASSERT_TRUE(picture) << picture.error().text();
  ASSERT_TRUE(*picture);
  EXPECT_EQ((*picture)->width, 320u);
}

TEST(ServerSession, PingIsAnsweredWithTheSameTime) {
  auto s = Session::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->send(ClientMsg::Ping{123456789}));
  auto pong = s->client->recv_until<ServerMsg::Pong>();
  ASSERT_TRUE(pong) << s->client->last_error();
  EXPECT_EQ(pong->t, 123456789u);
  EXPECT_GT(pong->server_now_ms, 0u);
}

TEST(ServerSession, HostShutdownTellsTheClientAndExitsCleanly) {
  auto s = Session::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->recv_until<ServerMsg::VideoFrame>());
  s->server->signal(SIGTERM);
  auto error = s->client->recv_until<ServerMsg::Error>();
  ASSERT_TRUE(error) << s->client->last_error();
  EXPECT_EQ(error->code, 257);
  EXPECT_EQ(error->message, "The host ended the session");
  EXPECT_EQ(s->server->wait_exit(), std::optional<int>(0)) << s->server->log();
}

// A compositor that stops answering (here: stopped by SIGSTOP) must not keep an ending
// session alive: every way of ending completes once the compositor threads' time limit
// has passed, and the thread left behind is named.
TEST(ServerSession, AFrozenCompositorDoesNotHoldTheEnding) {
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    bool host_ended;  // the client is told that the host ended the session
  };
  const std::vector<Case> cases = {
      {"Goodbye", [](Session& s) { EXPECT_TRUE(s.client->send(ClientMsg::Goodbye{})); }, false},
      {"end of input", [](Session& s) { s.client->drop(); }, false},
      {"SIGTERM", [](Session& s) { s.server->signal(SIGTERM); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = streaming_with_a_frozen_compositor();
    ASSERT_TRUE(s);
    c.end(*s);
    if (c.host_ended) {
      auto error = s->client->recv_until<ServerMsg::Error>();
      ASSERT_TRUE(error) << s->client->last_error() << s->server->log();
      EXPECT_EQ(error->code, 257);
    }
    // Without the time limit a frozen compositor holds the ending for ever.
    EXPECT_EQ(s->server->wait_exit(hypr::wl::kStopLimit + kDueLimit), std::optional<int>(0)) << s->server->log();
    const auto log = s->server->log();
    EXPECT_NE(log.find("compositor thread did not stop in time; no longer waiting for it thread=hypr-capture"),
              std::string::npos)
        << log;
    // The encoder waits on no compositor: the time the compositor threads took is not
    // taken from it, and its thread, idle or finishing its frame, is joined.
    EXPECT_EQ(log.find("encoder thread did not stop in time"), std::string::npos) << log;
  }
}

// A signal while the session ends (after a first signal, or after the client left) ends the
// server at once with status 1 and says so, instead of waiting out the compositor threads.
TEST(ServerSession, ASignalDuringTheEndingStopsTheServerAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    int signal_number;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"SIGINT twice",
       [](Session& s) {
         s.server->signal(SIGINT);
         ASSERT_TRUE(s.client->recv_until<ServerMsg::Error>()) << s.client->last_error() << s.server->log();
       },
       SIGINT, "signal=SIGINT"},
      {"SIGTERM, then SIGTERM",
       [](Session& s) {
         s.server->signal(SIGTERM);
         ASSERT_TRUE(s.client->recv_until<ServerMsg::Error>()) << s.client->last_error() << s.server->log();
       },
       SIGTERM, "signal=SIGTERM"},
      {"the client leaves, then SIGTERM",
       [](Session& s) {
         s.client->drop();
         const auto deadline = std::chrono::steady_clock::now() + kDueLimit;
         while (s.server->log().find("client disconnected") == std::string::npos &&
                std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(10ms);
         }
         ASSERT_NE(s.server->log().find("client disconnected"), std::string::npos) << s.server->log();
       },
       SIGTERM, "signal=SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frozen, the compositor holds the ending until the time limit: long enough for the
    // signal to arrive while the server still waits.
    auto s = streaming_with_a_frozen_compositor();
    ASSERT_TRUE(s);
    c.end(*s);
    s->server->signal(c.signal_number);
    EXPECT_EQ(s->server->wait_exit(), std::optional<int>(1)) << s->server->log();
    const auto log = s->server->log();
    const auto line = log.find("error ovrin_server: signal during the teardown; ending at once");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(c.logged, line), std::string::npos) << log;
  }
}

TEST(ServerSession, AVanishedClientLeavesNoKeyHeld) {
  auto s = Session::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->send(ClientMsg::Key{42, true}));
  (void)s->device_requests("zwp_virtual_keyboard_v1", [](const auto& r) { return count_requests(r, "key") >= 1; });
  s->client->drop();
  EXPECT_EQ(s->server->wait_exit(), std::optional<int>(0)) << s->server->log();
  EXPECT_NE(s->server->log().find("client disconnected"), std::string::npos);

  const auto keys = s->device_requests("zwp_virtual_keyboard_v1", [](const auto& r) {
    return count_requests(r, "destroy") >= 1;
  });
  std::vector<std::string> order;
  for (const auto& r : keys) {
    if (r["request"] == "key") order.push_back("key " + std::to_string(r["args"][2].get<int>()));
    if (r["request"] == "destroy") order.push_back("destroy");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"key 1", "key 0", "destroy"}));
}

// What the server had read from a client before a write to it failed is still acted on,
// in order, before the teardown lets go of held keys: the last keys typed reach the
// desktop. The server is stopped while the client sends, so the keys, the Ping whose Pong
// then fails to go out, and the reset all wait together when it resumes.
TEST(ServerSession, KeysReadBeforeAFailedWriteReachTheDesktop) {
  auto s = Session::start({}, "moving");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->recv_until<ServerMsg::VideoFrame>()) << s->client->last_error();
  ASSERT_EQ(::kill(s->server->pid(), SIGSTOP), 0);
  ASSERT_TRUE(s->client->send(ClientMsg::Ping{1}));
  constexpr int kPresses = 40;
  std::vector<std::string> typed;
  for (int i = 0; i < kPresses; ++i) {
    ASSERT_TRUE(s->client->send(ClientMsg::Key{30, true}));
    ASSERT_TRUE(s->client->send(ClientMsg::Key{30, false}));
    typed.insert(typed.end(), {"key 1", "key 0"});
  }
  s->client->reset();
  ASSERT_EQ(::kill(s->server->pid(), SIGCONT), 0);
  EXPECT_EQ(s->server->wait_exit(), std::optional<int>(0)) << s->server->log();
  EXPECT_NE(s->server->log().find("client disconnected"), std::string::npos) << s->server->log();

  const auto keys = s->device_requests("zwp_virtual_keyboard_v1", [](const auto& r) {
    return count_requests(r, "destroy") >= 1;
  });
  std::vector<std::string> order;
  for (const auto& r : keys) {
    if (r["request"] == "key") order.push_back("key " + std::to_string(r["args"][2].get<int>()));
  }
  EXPECT_EQ(order, typed) << s->server->log();
}

TEST(ServerSession, AClientBreakingTheProtocolEndsTheSessionAsAnError) {
  struct Case {
    const char* name;
    std::function<void(Client&)> send;
  };
  const std::vector<Case> cases = {
      {"oversized clipboard chunk",
       [](Client& c) { EXPECT_TRUE(c.send(ClientMsg::ClipboardData{1, 0, 262145, true})); }},
      {"undecodable body",
       [](Client& c) {
         const std::uint8_t garbage[] = {0x82, 0x02, 0x82, 0x61, 0x78, 0xf5};  // Key with a text keycode
         EXPECT_TRUE(c.send_body(garbage));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Session::start();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->open());
    c.send(*s->client);
    EXPECT_EQ(s->server->wait_exit(), std::optional<int>(1)) << s->server->log();
    EXPECT_NE(s->server->log().find("cannot read from the client"), std::string::npos) << s->server->log();
    EXPECT_NE(s->server->log().find("Error: the client broke the protocol"), std::string::npos) << s->server->log();
  }
}

TEST(ServerSession, LosingTheCompositorEndsTheSessionAsAnError) {
  auto s = Session::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->recv_until<ServerMsg::VideoFrame>());
  s->sim.kill();
  auto error = s->client->recv_until<ServerMsg::Error>();
  ASSERT_TRUE(error) << s->client->last_error() << s->server->log();
  EXPECT_EQ(error->code, 256);
  EXPECT_FALSE(error->message.empty());
  EXPECT_EQ(s->server->wait_exit(), std::optional<int>(1)) << s->server->log();
}

}  // namespace
}  // namespace ovrin::server::testing
