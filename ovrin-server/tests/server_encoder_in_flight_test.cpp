// Sessions of a server program whose encoder the test holds at the start of the first
// frame (held_encoder_server.cpp): while that frame is with the encoder the session goes
// on serving the client, and a stream changed meanwhile never gets a frame of the old one.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <ovrin-sw/cpu_decoder.hpp>

#include "clipboard_peer.hpp"
#include "desktop_session.hpp"

namespace ovrin::server::testing {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;
namespace fs = std::filesystem;

// A mirrored 640x480 output whose first frame waits with the encoder until let go.
struct HeldSession {
  std::unique_ptr<DesktopSession> session;
  fs::path hold;

  static std::unique_ptr<HeldSession> start() {
    fs::path hold;
    auto s = DesktopSession::start(
        {"--output", "DP-1,640x480"}, {"--output", "auto"},
        [&](DesktopSession& d) {
          hold = d.sim.runtime_dir() / "encode-hold";
          std::ofstream(hold).put('\n');
          d.env.set("OVRIN_TEST_ENCODE_HOLD", hold.string());
        },
        "info", OVRIN_HELD_ENCODER_SERVER_PATH);
    if (!s || !s->open()) return nullptr;
    return std::unique_ptr<HeldSession>(new HeldSession{std::move(s), hold});
  }

  // Whether the encoder holds a frame (waiting at most a safety limit for it to begin).
  [[nodiscard]] bool encoder_holds_a_frame() const {
    return fs::exists(hold) && eventually([&] { return fs::exists(hold.string() + ".held"); });
  }
  void let_go() const { fs::remove(hold); }
};

std::string text_of(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

TEST(ServerEncoderInFlight, WhileAFrameEncodesTheSessionServesInputPingsAndTheClipboard) {
  auto s = HeldSession::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->encoder_holds_a_frame()) << s->session->server->log();
  auto& session = *s->session;
  auto& client = *session.client;

  ASSERT_TRUE(client.send(ClientMsg::Key{30, true}));
  ASSERT_TRUE(client.send(ClientMsg::Key{30, false}));
  ASSERT_TRUE(client.send(ClientMsg::Ping{777}));
  std::optional<ServerMsg::Pong> pong;
  while (auto got = client.recv()) {
    ASSERT_FALSE(std::holds_alternative<ServerMsg::VideoFrame>(got->message)) << "the held frame went out";
    if (const auto* p = std::get_if<ServerMsg::Pong>(&got->message)) {
      pong = *p;
      break;
    }
  }
  ASSERT_TRUE(pong) << client.last_error() << "\n" << session.server->log();
  EXPECT_EQ(pong->t, 777u);
  EXPECT_TRUE(eventually([&] { return session.sim.requests("zwp_virtual_keyboard_v1", "key").size() >= 2; }))
      << "the keys did not reach the compositor";

  // A paste of the client's text on the remote desktop: many more chunks than the window,
  // each next one sent only on the server's acknowledgements.
  const fs::path dir = session.sim.runtime_dir() / "clip";
  fs::create_directories(dir);
  const std::string text = text_of(std::size_t{3} << 20);
  std::ofstream(dir / "text", std::ios::binary) << text;
  auto peer = ClipboardPeer::start(std::move(client));
  peer->offer({1, {"text/plain"}, {}, std::nullopt}, OfferSources{.mime = {{"text/plain", dir / "text"}}});
  ASSERT_TRUE(eventually([&] { return !session.sim.requests("ext_data_control_device_v1", "set_selection").empty(); }))
      << session.server->log();
  session.control("paste text/plain");
  ASSERT_TRUE(eventually([&] { return !session.sim.requests("hypr_sim_control", "pasted").empty(); }))
      << session.server->log();
  const auto pasted = session.sim.requests("hypr_sim_control", "pasted");
  EXPECT_TRUE(pasted[0]["args"][1] == text);
  const auto lines = peer->lines([](const auto&) { return true; }, 0ms);
  EXPECT_GT(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("<- Ack"); }), 4)
      << fmt::format("{}", fmt::join(lines, "\n"));

  EXPECT_TRUE(peer->frame_times().empty()) << "the frame was done before the session had served the client";
  EXPECT_TRUE(s->encoder_holds_a_frame());
  s->let_go();
  EXPECT_TRUE(eventually([&] { return !peer->frame_times().empty(); })) << session.server->log();
}

TEST(ServerEncoderInFlight, AWindowResizedWhileAFrameEncodesGetsOnlyFramesOfTheNewStream) {
  auto s = HeldSession::start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->encoder_holds_a_frame()) << s->session->server->log();
  auto& client = *s->session->client;

  ASSERT_TRUE(client.send(ClientMsg::Resize{400, 240, 1.0F}));
  auto config = client.recv_until<ServerMsg::StreamConfig>();
  ASSERT_TRUE(config) << client.last_error() << "\n" << s->session->server->log();
  ASSERT_EQ(config->width, 320u);
  ASSERT_EQ(config->height, 240u);
  s->let_go();

  // The frame made for 640x480 is not sent; its picture comes on the new stream. Every
  // frame decodes at the size announced last (the quality ladder may announce more).
  std::size_t frames = 0;
  std::optional<sw::CpuDecoder> decoder;
  while (frames < 3) {
    auto got = client.recv();
    ASSERT_TRUE(got) << client.last_error() << "\n" << s->session->server->log();
    if (const auto* next = std::get_if<ServerMsg::StreamConfig>(&got->message)) config = *next;
    const auto* frame = std::get_if<ServerMsg::VideoFrame>(&got->message);
    if (!frame) continue;
    SCOPED_TRACE(fmt::format("frame {}", frame->frame_id));
    if (frames++ == 0) {
      EXPECT_EQ(frame->frame_id, 0u);
      EXPECT_TRUE(frame->keyframe);
    }
    if (!decoder || decoder->width != config->width || decoder->height != config->height) {
      auto made = sw::new_cpu_decoder(false, config->width, config->height);
      ASSERT_TRUE(made);
      decoder.emplace(std::move(*made));
    }
    auto picture = sw::decode_cpu_frame(*decoder, got->payload, std::nullopt);
    ASSERT_TRUE(picture) << picture.error().text();
    ASSERT_TRUE(*picture);
    EXPECT_EQ((*picture)->width, config->width);
    EXPECT_EQ((*picture)->height, config->height);
    ASSERT_TRUE(client.send(ClientMsg::FrameAck{frame->frame_id, 0}));
  }
}

}  // namespace
}  // namespace ovrin::server::testing
