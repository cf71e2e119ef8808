// Sessions whose stream must change under it: a slow link (through the throttling relay),
// a client window smaller than the output, an output changing its mode, and a still
// screen. Times are generous safety nets: the assertions are about what the server decided.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <hypr-sim/sim_process.hpp>
#include <throttle-relay/relay.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;
using Clock = std::chrono::steady_clock;

// One log line of the server: its time (seconds since midnight, UTC) and its fields.
struct LogLine {
  double at_s = 0.0;
  double previous_at_s = 0.0;  // the session's log line before this one
  std::map<std::string, std::string, std::less<>> fields;
  [[nodiscard]] std::uint64_t u64(std::string_view key) const {
    const auto it = fields.find(key);
    std::uint64_t v = 0;
    if (it != fields.end()) std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    return v;
  }
};

// The lines carrying `message`, with their key=value fields.
std::vector<LogLine> log_lines(const std::string& log, std::string_view message) {
  std::vector<LogLine> out;
  std::size_t pos = 0;
  double previous_at_s = 0.0;
  while (pos < log.size()) {
    const auto end = std::min(log.find('\n', pos), log.size());
    const std::string_view line(log.data() + pos, end - pos);
    pos = end + 1;
    double at_s = 0.0;
    if (line.size() > 19 && line[10] == 'T') {
      at_s = std::stod(std::string(line.substr(11, 2))) * 3600 + std::stod(std::string(line.substr(14, 2))) * 60 +
             std::stod(std::string(line.substr(17, line.find('Z') - 17)));
    }
    const double before_s = previous_at_s;
    // Only the session's own thread writes these, so their times are in order.
    if (line.find(" ovrin_server::") != std::string_view::npos) previous_at_s = at_s;
    const auto at = line.find(message);
    if (at == std::string_view::npos) continue;
    const auto after = at + message.size();
    if (after < line.size() && line[after] != ' ') continue;
    LogLine parsed;
    parsed.at_s = at_s;
    parsed.previous_at_s = before_s;
    std::string_view rest = line.substr(after);
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      const auto token = rest.substr(0, space);
      if (const auto eq = token.find('='); eq != std::string_view::npos) {
        parsed.fields.emplace(std::string(token.substr(0, eq)), std::string(token.substr(eq + 1)));
      }
      if (space == std::string_view::npos) break;
      rest = rest.substr(space + 1);
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

// One command on the stand-in's control socket; the reply line.
std::string control(const hypr::sim::SimProcess& sim, const std::string& command) {
  auto reply = sim.control(command);
  return reply ? *reply : "error: " + reply.error();
}

struct SessionSetup {
  std::string output = "640x480";
  const char* picture = "moving";
  std::vector<std::string> server_args;
  std::optional<std::uint64_t> link_bps;  // through the relay at this rate when set
  std::chrono::milliseconds link_delay{10};
};

// The stand-in, the server on a loopback port, optionally the relay, and a client.
struct Session {
  hypr::sim::SimProcess sim;
  std::optional<hypr::sim::ScopedEnv> env;
  std::optional<ServerProcess> server;
  std::unique_ptr<ovrin::testing::Relay> relay;
  std::optional<Client> client;

  static std::unique_ptr<Session> start(const SessionSetup& setup) {
    auto sim = hypr::sim::SimProcess::start({"--output", "DP-1," + setup.output, "--capture-picture", setup.picture});
    if (!sim) {
      ADD_FAILURE() << sim.error();
      return nullptr;
    }
    auto s = std::unique_ptr<Session>(new Session{std::move(*sim), {}, {}, {}, {}});
    s->env.emplace(s->sim.client_env());
    s->env->set("OVRIN_LOG", "debug").set("NO_COLOR", "1").set("OVRIN_RENDER_NODE", "/nonexistent/renderD128");
    auto args = setup.server_args;
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    auto server = ServerProcess::start(args, s->sim.runtime_dir() / "server.log");
    if (!server) {
      ADD_FAILURE() << server.error();
      return nullptr;
    }
    s->server.emplace(std::move(*server));
    auto port = s->server->listen_port();
    if (!port) {
      ADD_FAILURE() << "no listening line: " << s->server->log();
      return nullptr;
    }
    if (setup.link_bps) {
      ovrin::testing::RelayOptions options;
      options.target_port = *port;
      options.down = {*setup.link_bps, setup.link_delay, std::size_t{8} << 20U};
      options.up = {0, setup.link_delay, std::size_t{8} << 20U};
      auto relay = ovrin::testing::Relay::start(options);
      if (!relay) {
        ADD_FAILURE() << relay.error().text();
        return nullptr;
      }
      s->relay = std::move(*relay);
      port = s->relay->port();
    }
    auto client = Client::connect_tcp(*port);
    if (!client) {
      ADD_FAILURE() << client.error();
      return nullptr;
    }
    s->client.emplace(std::move(*client));
    if (!s->client->send(good_hello({proto::ChromaMode::Single420}))) return nullptr;
    return s;
  }
};

// What a client that acknowledges every frame at once saw.
struct Seen {
  struct Frame {
    ServerMsg::VideoFrame frame;
    Clock::time_point arrived;
  };
  std::vector<Frame> frames;
  std::vector<std::pair<ServerMsg::StreamConfig, Clock::time_point>> configs;
  // When set: the largest number of bytes seen waiting for this relay's downlink.
  const ovrin::testing::Relay* link = nullptr;
  std::uint64_t link_queue_max = 0;
};

// Receives for `duration` (or until `stop` holds), acknowledging every frame.
void receive(Client& client, Seen& seen, std::chrono::milliseconds duration,
             const std::function<bool(const Seen&)>& stop = {}) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    auto got = client.recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + 1ms);
    if (!got) break;
    if (seen.link) {
      seen.link_queue_max =
          std::max(seen.link_queue_max, seen.link->stats(ovrin::testing::Direction::Down).queued_bytes);
    }
    if (auto* frame = std::get_if<ServerMsg::VideoFrame>(&got->message)) {
      seen.frames.push_back({*frame, Clock::now()});
      if (!client.send(ClientMsg::FrameAck{frame->frame_id, 0})) break;
    } else if (auto* config = std::get_if<ServerMsg::StreamConfig>(&got->message)) {
      seen.configs.emplace_back(*config, Clock::now());
    }
    if (stop && stop(seen)) break;
  }
}

// Whether the server's log shows a congestion cut of the bitrate (an "adapting bitrate"
// line for a delay or rate reason that lowers the target).
bool logged_congestion_cut(const std::string& log) {
  for (const auto& c : log_lines(log, "adapting bitrate")) {
    const auto& reason = c.fields.at("reason");
    if ((reason == "Rtt" || reason == "Rate") && c.u64("to") < c.u64("from")) return true;
  }
  return false;
}

TEST(ServerAdapt, ASlowLinkCutsTheBitrateAndKeepsTheQueueAndLatencyBounded) {
  constexpr std::uint32_t kUserBitrate = 4000000;
  constexpr std::uint64_t kLinkBps = 1000000;
  SessionSetup setup;
  setup.server_args = {"--bitrate", std::to_string(kUserBitrate)};
  setup.link_bps = kLinkBps;
  auto s = Session::start(setup);
  ASSERT_TRUE(s);
  Seen seen;
  seen.link = s->relay.get();
  // However fast the machine encodes, the moving picture at 4 Mbit/s outruns the link: the
  // session runs until the server has cut its bitrate (and a few more frames), the time
  // limit being only a safety net.
  receive(*s->client, seen, 90s, [&](const Seen& v) {
    return v.frames.size() >= 40 && v.frames.size() % 10 == 0 && logged_congestion_cut(s->server->log());
  });
  ASSERT_GE(seen.frames.size(), 5u) << s->server->log();
  const std::string log = s->server->log();
  EXPECT_TRUE(logged_congestion_cut(log)) << "no congestion cut at 1 Mbit/s:\n" << log;
  for (const auto& c : log_lines(log, "adapting bitrate")) {
    EXPECT_LE(c.u64("to"), kUserBitrate) << "a target above --bitrate";
  }

  // Each frame was let in only while the bytes in flight stayed under the cap, so the
  // unacknowledged bytes never pass the largest cap in force plus one frame.
  std::uint64_t cap = 98304;
  for (const auto& r : log_lines(log, "rate changed")) cap = std::max(cap, r.u64("cap"));
  std::uint64_t largest = 0;
  const auto queued = log_lines(log, "queued frame");
  for (const auto& q : queued) largest = std::max(largest, q.u64("main") + q.u64("aux"));
  cap = std::max(cap, 2 * largest);  // the cap's floor follows the largest frame
  for (const auto& q : queued) {
    EXPECT_LE(q.u64("inflight_bytes"), cap + largest) << "frame " << q.u64("frame_id");
  }

  // The link's queue is what turns into latency: bytes waiting for it were sent and not yet
  // acknowledged, so it stays within the same bound (plus the frames' headers and the few
  // small messages between them), and at 1 Mbit/s it drains in about a second. Without the
  // cap the relay's 8 MiB queue would let latency grow to a minute.
  constexpr std::uint64_t kHeadersAndSmallMessages = 16384;
  EXPECT_LE(seen.link_queue_max, cap + largest + kHeadersAndSmallMessages) << "the link's queue grows unbounded";
}

TEST(ServerAdapt, AVerySlowLinkStepsDownTheLadderAndBackOnlyAfterTheHoldTime) {
  // The ladder's levels follow the rate per pixel, so a small picture on a link scaled to
  // it takes the same steps as a large one on a faster link, while its encoding stays
  // quick enough not to limit what the server can send: on a loaded machine a sanitizer
  // build takes most of a second for a 1080p frame. At 90 kbit/s 800x600 needs a
  // half-size level, with room on both sides (a full-size one needs 169 kbit/s, the
  // slowest half-size one suffices down to 42).
  SessionSetup setup;
  setup.output = "800x600";
  setup.link_bps = 90000;
  auto s = Session::start(setup);
  ASSERT_TRUE(s);
  Seen seen;
  const auto pixels = [](std::uint64_t width, std::uint64_t height) { return width * height; };
  const auto config_pixels = [&](const ServerMsg::StreamConfig& c) { return pixels(c.width, c.height); };
  // Until the server has stepped to a smaller picture: the step that gets there may come
  // after steps that only lower the frame rate, depending on what was measured when. The
  // link opens as soon as the server has taken that step, long before the slow link would
  // have carried the announcement, so that a step back up before the hold time would show.
  const auto stepped_to_smaller = [&] {
    for (const auto& r : log_lines(s->server->log(), "stream reconfigured")) {
      if (pixels(r.u64("width"), r.u64("height")) < pixels(800, 600)) return true;
    }
    return false;
  };
  receive(*s->client, seen, 40s, [&](const Seen&) { return stepped_to_smaller(); });
  ASSERT_TRUE(stepped_to_smaller()) << s->server->log();
  s->relay->set_rate(ovrin::testing::Direction::Down, 0);
  receive(*s->client, seen, kDueLimit, [&](const Seen& v) {
    return v.configs.size() >= 2 && config_pixels(v.configs.back().first) < config_pixels(v.configs.front().first);
  });
  ASSERT_GE(seen.configs.size(), 2u) << s->server->log();
  // Copies: receiving more configurations below moves the vector's elements.
  const auto first = seen.configs.front().first;
  const auto down = seen.configs.back().first;
  EXPECT_LT(config_pixels(down), config_pixels(first)) << s->server->log();
  EXPECT_LT(down.fps_cap, first.fps_cap);

  // The open link lets the ladder climb back, but not before its hold time (4 s) has
  // passed since the step down.
  const auto before = seen.configs.size();
  receive(*s->client, seen, 60s, [&](const Seen& v) {
    if (v.configs.size() <= before) return false;
    const auto& c = v.configs.back().first;
    return config_pixels(c) > config_pixels(down) || c.fps_cap > down.fps_cap;
  });
  ASSERT_GT(seen.configs.size(), before) << "no step back up:\n" << s->server->log();
  const auto steps = log_lines(s->server->log(), "ladder step");
  ASSERT_GE(steps.size(), 2u);
  // The first step up and the step before it, by the server's own clock. A step counts
  // from the time its acknowledgement was handled, which can be well before its log line
  // (the same acknowledgement may first rebuild the encoder for a new bitrate) but not
  // before the session's previous log line.
  const auto level = [](const LogLine& l) { return l.u64("level"); };
  bool up = false;
  for (std::size_t i = 1; i < steps.size() && !up; ++i) {
    if (level(steps[i]) < level(steps[i - 1])) {
      up = true;
      EXPECT_GE(steps[i].at_s - steps[i - 1].previous_at_s, 4.0) << "stepped up before the hold time:\n" << s->server->log();
    }
  }
  EXPECT_TRUE(up);
}

TEST(ServerAdapt, AMirroredOutputFollowsTheWindowAndItsOwnModeWithoutIpcCommands) {
  SessionSetup setup;
  setup.output = "2560x1440";
  setup.picture = "still";
  auto s = Session::start(setup);
  ASSERT_TRUE(s);
  Seen seen;
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return !v.frames.empty(); });
  ASSERT_EQ(seen.configs.size(), 1u);
  EXPECT_EQ(seen.configs[0].first.width, 2560u);
  const auto commands_before = s->sim.ipc_commands();

  ASSERT_TRUE(s->client->send(ClientMsg::Resize{1280, 720, 1.0F}));
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return v.configs.size() >= 2; });
  ASSERT_EQ(seen.configs.size(), 2u) << s->server->log();
  EXPECT_EQ(seen.configs[1].first.width, 1280u);
  EXPECT_EQ(seen.configs[1].first.height, 720u);
  EXPECT_EQ(seen.configs[1].first.view_width, 1280u);
  EXPECT_EQ(seen.configs[1].first.view_height, 720u);
  EXPECT_EQ(s->sim.ipc_commands(), commands_before) << "a mirrored output is scaled, never reconfigured";

  // The output changes its mode (and its captures their size): the stream follows, the
  // window still bounding it.
  auto reply = s->sim.control("output-mode DP-1 1280x1024");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(*reply, "ok");
  const auto resized = control(s->sim, "size 1280x1024");
  ASSERT_EQ(resized.rfind("ok", 0), 0u) << resized;
  // (Announcements of a new frame-rate cap may come in between.)
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return v.configs.back().first.view_width != 1280; });
  const auto followed = seen.configs.back().first;
  ASSERT_NE(followed.view_width, 1280u) << "no announcement of the new mode:\n" << s->server->log();
  EXPECT_EQ(followed.view_height, 720u);
  EXPECT_EQ(followed.view_width, 900u);  // 1280 x 720/1024, rounded down to even
  EXPECT_EQ(followed.width, 900u);
}

// The frames the stand-in has answered so far (its control socket's `stats`).
std::uint64_t frames_ready(const Session& s) {
  const auto stats = control(s.sim, "stats");
  const auto at = stats.find("ready=");
  std::uint64_t ready = 0;
  if (at != std::string::npos) std::from_chars(stats.data() + at + 6, stats.data() + stats.size(), ready);
  return ready;
}

// A still screen whose compositor holds frames back until something changes: after the
// last change the server refines the picture it has, at most 8 times and at least 200 ms
// apart, without new captures; a keyframe request is answered from that picture too.
TEST(ServerAdapt, AStillScreenIsRefinedAFewTimesAndAKeyframeNeedsNoCapture) {
  SessionSetup setup;
  setup.picture = "still";
  auto s = Session::start(setup);
  ASSERT_TRUE(s);
  Seen seen;
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return !v.frames.empty(); });
  ASSERT_FALSE(seen.frames.empty()) << s->server->log();
  ASSERT_EQ(control(s->sim, "hold on"), "ok");
  // Waits until the stream falls silent: the refinements are over. Refinements come at
  // least 200 ms apart, and a sanitizer build on two busy cores can take over a second to
  // encode one, so silence means well over that; the limit only ends a stream that never
  // falls silent.
  const auto until_silent = [&](std::size_t after) {
    const auto limit = Clock::now() + 60s;
    do {
      receive(*s->client, seen, 1s);
    } while (Clock::now() < limit && (seen.frames.size() <= after || Clock::now() - seen.frames.back().arrived < 3s));
  };
  until_silent(0);
  const auto ready_before_change = frames_ready(*s);
  const auto start = seen.frames.size();
  ASSERT_EQ(control(s->sim, "damage"), "ok");
  until_silent(start);
  const auto ready_after_change = frames_ready(*s);
  const auto captured = ready_after_change - ready_before_change;
  const std::size_t after_change = seen.frames.size() - start;
  ASSERT_GE(after_change, 1u) << s->server->log();
  EXPECT_LE(after_change, captured + 8) << "more than 8 refinements:\n" << s->server->log();
  // The refinements are the frames after the last captured one; each encode starts at least
  // 200 ms after the one before it started. The pts is taken when an encode ends and the log
  // gives how long it took, so the start is known however long the machine took to encode
  // (up to the millisecond of the pts and a moment between the decision and the encode).
  ASSERT_GE(after_change, captured);
  std::cout << "still screen: " << captured << " captured after the change, " << after_change - captured
            << " refinements\n";
  const std::string log = s->server->log();
  std::map<std::uint64_t, std::uint64_t> encode_us;
  for (const auto& q : log_lines(log, "queued frame")) encode_us[q.u64("frame_id")] = q.u64("enc_us");
  const auto started_us = [&](const ServerMsg::VideoFrame& f) { return f.pts_us - encode_us[f.frame_id]; };
  for (std::size_t i = seen.frames.size() - (after_change - captured); i < seen.frames.size(); ++i) {
    EXPECT_GE(started_us(seen.frames[i].frame) - started_us(seen.frames[i - 1].frame), 190'000u)
        << "refinements closer than 200 ms apart at frame " << i << ":\n" << log;
  }

  const auto before = seen.frames.size();
  ASSERT_TRUE(s->client->send(ClientMsg::RequestKeyframe{}));
  receive(*s->client, seen, kDueLimit, [&](const Seen& v) { return v.frames.size() > before; });
  ASSERT_GT(seen.frames.size(), before) << "no answer to the keyframe request:\n" << s->server->log();
  EXPECT_TRUE(seen.frames[before].frame.keyframe);
  EXPECT_EQ(frames_ready(*s), ready_after_change) << "the keyframe needed a new capture";
}

TEST(ServerAdapt, RequestKeyframeMakesTheNextPictureAKeyframe) {
  SessionSetup setup;
  setup.picture = "still";
  auto s = Session::start(setup);
  ASSERT_TRUE(s);
  Seen seen;
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return v.frames.size() >= 10; });
  ASSERT_GE(seen.frames.size(), 10u) << s->server->log();
  for (std::size_t i = 1; i < seen.frames.size(); ++i) {
    EXPECT_FALSE(seen.frames[i].frame.keyframe) << "frame " << i << ":\n" << s->server->log();
  }

  const auto before = seen.frames.size();
  ASSERT_TRUE(s->client->send(ClientMsg::RequestKeyframe{}));
  // Frames already queued when the request arrived may come first.
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return v.frames.back().frame.keyframe; });
  ASSERT_GT(seen.frames.size(), before);
  EXPECT_TRUE(seen.frames.back().frame.keyframe) << s->server->log();
  EXPECT_LE(seen.frames.size() - before, 5u);
}

// The reason the server logged with each keyframe, by frame id (the reason is the line's
// tail, quoted when it has a space).
std::map<std::uint64_t, std::string> keyframe_reasons(const std::string& log) {
  constexpr std::string_view kKeyframe = " keyframe frame_id=", kReason = " reason=";
  std::map<std::uint64_t, std::string> reasons;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(kKeyframe);
    if (at == std::string::npos) continue;
    const auto reason = line.find(kReason, at);
    if (reason == std::string::npos) continue;
    std::string text = line.substr(reason + kReason.size());
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    reasons[std::stoull(line.substr(at + kKeyframe.size()))] = text;
  }
  return reasons;
}

TEST(ServerAdapt, EachKeyframeSaysWhyItWasMade) {
  SessionSetup setup;
  setup.picture = "still";
  auto s = Session::start(setup);
  ASSERT_TRUE(s);
  Seen seen;
  receive(*s->client, seen, kDueLimit, [](const Seen& v) { return v.frames.size() >= 3; });
  ASSERT_GE(seen.frames.size(), 3u) << s->server->log();
  const auto before = seen.frames.size();
  ASSERT_TRUE(s->client->send(ClientMsg::RequestKeyframe{}));
  receive(*s->client, seen, kDueLimit,
          [before](const Seen& v) { return v.frames.size() > before && v.frames.back().frame.keyframe; });
  ASSERT_TRUE(seen.frames.back().frame.keyframe) << s->server->log();

  // Each frame is logged before it is queued, so its line is there once it arrived.
  const auto reasons = keyframe_reasons(s->server->log());
  for (const auto& f : seen.frames) {
    if (f.frame.keyframe) {
      EXPECT_TRUE(reasons.contains(f.frame.frame_id)) << f.frame.frame_id;
    }
  }
  const auto first = reasons.find(seen.frames.front().frame.frame_id);
  ASSERT_NE(first, reasons.end()) << s->server->log();
  EXPECT_EQ(first->second, "first frame");
  const auto requested = reasons.find(seen.frames.back().frame.frame_id);
  ASSERT_NE(requested, reasons.end()) << s->server->log();
  EXPECT_EQ(requested->second, "requested");
}

}  // namespace
}  // namespace ovrin::server::testing
