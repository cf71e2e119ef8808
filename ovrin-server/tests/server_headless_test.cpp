// Sessions on a private headless output, against hypr-sim: the name and mode the output
// gets, the pointer put in its middle, the output kept awake, resized for the client's
// window, and removed only after capture and input have stopped.

#include <fcntl.h>
#include <sys/file.h>

#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <hypr-ipc/instance.hpp>
#include <hypr-ipc/monitor_mode.hpp>
#include <ovrin-fd/unique_fd.hpp>

#include "desktop_session.hpp"

namespace ovrin::server::testing {
namespace {

using json = nlohmann::json;
using proto::ClientMsg;
using proto::ServerMsg;

proto::ClientMsg::Hello hello_with_maxima(std::uint32_t width, std::uint32_t height) {
  auto hello = good_hello();
  hello.caps.max_width = width;
  hello.caps.max_height = height;
  return hello;
}

// The name lock another server would hold on `name`.
fd::UniqueFd lock_name(const hypr::sim::SimProcess& sim, const std::string& name) {
  const auto dir = sim.runtime_dir() / "ovrin";
  std::filesystem::create_directories(dir);
  fd::UniqueFd fd(::open((dir / (sim.signature() + "-" + name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

// The absolute pointer motions the input thread sent: x, y, x extent, y extent.
std::vector<std::array<std::uint32_t, 4>> pointer_motions(const hypr::sim::SimProcess& sim) {
  std::vector<std::array<std::uint32_t, 4>> out;
  for (const auto& r : sim.requests("zwlr_virtual_pointer_v1", "motion_absolute")) {
    out.push_back({r["args"][1], r["args"][2], r["args"][3], r["args"][4]});
  }
  return out;
}

TEST(ServerHeadless, ClaimsAFreeNameSetsItsModeCentresThePointerAndKeepsItAwake) {
  struct Case {
    const char* dialect;
    std::uint32_t max_width, max_height;
    std::string mode_command;
    std::array<std::uint32_t, 4> centre;
    std::string dpms_command;
  };
  const Case cases[] = {
      {"legacy", 3840, 2160, "keyword monitor ovrin-3,1920x1080@60,auto,1", {960, 540, 1920, 1080},
       "dispatch dpms on ovrin-3"},
      {"legacy", 200, 100, "keyword monitor ovrin-3,320x240@60,auto,1", {160, 120, 320, 240},
       "dispatch dpms on ovrin-3"},
      {"lua", 3840, 2160,
       R"(eval hl.monitor({ output = "ovrin-3", mode = "1920x1080@60", position = "auto", scale = 1 }))",
       {960, 540, 1920, 1080}, R"(dispatch hl.dsp.dpms({ action = "on", monitor = "ovrin-3" }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode_command);
    fd::UniqueFd held;
    // ovrin-1 is locked by another server, ovrin-2 is an output someone else made.
    auto s = DesktopSession::start({"--ipc-dialect", c.dialect}, {"--headless"}, [&](DesktopSession& d) {
      held = lock_name(d.sim, "ovrin-1");
      auto instance = hypr::ipc::find_instance(std::nullopt);
      ASSERT_TRUE(instance);
      ASSERT_TRUE(hypr::ipc::add_headless_output(*instance, "ovrin-2"));
    });
    ASSERT_TRUE(s);
    auto opened = s->open(hello_with_maxima(c.max_width, c.max_height));
    ASSERT_TRUE(opened) << s->server->log();
    EXPECT_EQ(opened->first.session, (proto::SessionInfo{true, "ovrin-3"}));
    const auto commands = s->sim.ipc_commands();
    EXPECT_TRUE(contains(commands, "output create headless ovrin-3")) << fmt::format("{}", fmt::join(commands, "\n"));
    EXPECT_TRUE(contains(commands, c.mode_command)) << fmt::format("{}", fmt::join(commands, "\n"));
    EXPECT_FALSE(contains(commands, "output create headless ovrin-1"));

    ASSERT_TRUE(eventually([&] { return !pointer_motions(s->sim).empty(); }));
    EXPECT_EQ(pointer_motions(s->sim).front(), c.centre) << "before any client input";

    s->control("dpms ovrin-3 off");
    EXPECT_TRUE(s->ipc_seen(c.dpms_command));
  }
}

TEST(ServerHeadless, AnOutputNeverListedIsRemovedAndItsNameReleased) {
  auto s = DesktopSession::start({}, {"--headless"});
  ASSERT_TRUE(s);
  s->control("headless-delay never");
  auto first = s->hello();
  ASSERT_TRUE(first);
  const auto* error = std::get_if<ServerMsg::Error>(&first->message);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 256);
  EXPECT_EQ(error->message.rfind("headless output ovrin-1 did not appear before the setup deadline", 0), 0u)
      << error->message;
  EXPECT_TRUE(contains(s->sim.ipc_commands(), "output remove ovrin-1"));
  EXPECT_TRUE(s->client->closed_within());
  // The name is free again.
  (void)lock_name(s->sim, "ovrin-1");
}

TEST(ServerHeadless, ACreateAnsweredLateIsWaitedForByItsName) {
  auto s = DesktopSession::start({}, {"--headless"});
  ASSERT_TRUE(s);
  s->control("ipc-delay output 7000");
  auto opened = s->open();
  ASSERT_TRUE(opened) << s->server->log();
  EXPECT_EQ(opened->first.session, (proto::SessionInfo{true, "ovrin-1"}));
  EXPECT_NE(s->server->log().find("headless request timed out; waiting for its named output"), std::string::npos)
      << s->server->log();
  s->control("ipc-delay output 0");
}

TEST(ServerHeadless, TheOutputIsRemovedOnlyAfterCaptureAndInputHaveStopped) {
  auto s = DesktopSession::start({}, {"--headless"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());
  ASSERT_TRUE(s->client->send(ClientMsg::Key{30, true}));
  ASSERT_TRUE(s->client->send(ClientMsg::Goodbye{}));
  ASSERT_TRUE(s->ipc_seen("output remove ovrin-1"));
  // In the record, nothing of the capture or input threads follows the removal: the
  // session joined them first (their last words are the held key's release and their
  // objects' destruction).
  const auto record = s->sim.record();
  std::size_t removal = record.size();
  std::size_t last_thread_request = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const auto& r = record[i];
    const std::string interface = r.value("interface", "");
    if (interface == "hyprland_ipc" && r["args"][0] == "output remove ovrin-1") removal = i;
    if (interface.starts_with("ext_image_copy_capture") || interface.starts_with("zwp_virtual_keyboard") ||
        interface.starts_with("zwlr_virtual_pointer")) {
      last_thread_request = i;
    }
  }
  ASSERT_LT(removal, record.size());
  EXPECT_LT(last_thread_request, removal);
  const auto keys = s->sim.requests("zwp_virtual_keyboard_v1", "key");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back()["args"][2], 0) << "the held key was released";
}

TEST(ServerHeadless, AResizeSetsTheModeWaitsForItAndAnnouncesTheStream) {
  auto s = DesktopSession::start({}, {"--headless"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open());

  ASSERT_TRUE(s->client->send(ClientMsg::Resize{1280, 720, 1.5F}));
  auto config = s->client->recv_until<ServerMsg::StreamConfig>();
  ASSERT_TRUE(config) << s->server->log();
  EXPECT_EQ(config->width, 1278u);
  EXPECT_EQ(config->height, 720u);
  EXPECT_TRUE(contains(s->sim.ipc_commands(), "keyword monitor ovrin-1,1278x720@60,auto,1.5"));
  // The pointer's extent is the output's logical size.
  ASSERT_TRUE(s->client->send(ClientMsg::PointerMotion{10.0, 20.0}));
  ASSERT_TRUE(eventually([&] { return pointer_motions(s->sim).size() >= 2; }));
  const auto motion = pointer_motions(s->sim).back();
  EXPECT_EQ(motion[2], 852u);
  EXPECT_EQ(motion[3], 480u);

  ASSERT_TRUE(s->client->send(ClientMsg::Resize{1280, 720, 1.0F}));
  config = s->client->recv_until<ServerMsg::StreamConfig>();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->width, 1280u);
  EXPECT_TRUE(contains(s->sim.ipc_commands(), "keyword monitor ovrin-1,1280x720@60,auto,1"));

  // A scale change below 0.01 is no change. (Queries are left out: the output keeper's
  // come every 2 s.)
  const auto changes = [&] {
    auto commands = s->sim.ipc_commands();
    std::erase_if(commands, [](const std::string& c) { return c.starts_with("j/"); });
    return commands;
  };
  const auto before = changes();
  ASSERT_TRUE(s->client->send(ClientMsg::Resize{1280, 720, 1.005F}));
  EXPECT_EQ(s->barrier(), 0u);
  EXPECT_EQ(changes(), before);

  // A refused mode changes nothing.
  s->control("ipc-refuse keyword on");
  ASSERT_TRUE(s->client->send(ClientMsg::Resize{1600, 900, 1.0F}));
  EXPECT_EQ(s->barrier(), 0u);
  EXPECT_TRUE(s->logged("could not resize the headless output")) << s->server->log();
}

// A client whose reading side is gone while it goes on sending (its reader died, the pipe
// it read is closed) does not keep the session alive once a write to it has failed: the
// session ends with the write's error when the reader's short time to follow has passed,
// whatever keeps arriving, also resizes whose action waits for the compositor.
TEST(ServerHeadless, AClientSendingOnAfterItsReadingSideIsGoneDoesNotHoldTheSession) {
  // The server's exit closes the pipe under the client's sends: they fail instead of
  // raising SIGPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::function<ClientMsg(int)> message;  // the i-th message the client sends
  };
  const Case cases[] = {
      {"pings and pointer motion",
       [](int i) { return i % 2 == 0 ? ClientMsg{ClientMsg::Ping{1}} : ClientMsg{ClientMsg::PointerMotion{10.0, 20.0}}; }},
      {"resizes to another mode each",
       [](int i) { return ClientMsg{ClientMsg::Resize{i % 2 == 0 ? 1280U : 1024U, 720, 1.0F}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DesktopSession::start({}, {"--headless"}, {}, "info", server_path(), Link::Stdio);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->open());
    s->client->close_read_side();
    // Sent without a pause, so the server's reader always has more to take. The session
    // may act on a few resizes before it sees the failed write, and each reconfigures the
    // stream, which takes seconds on a loaded machine: a safety net of its own.
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 3 * kDueLimit;
    for (int i = 0; !status && std::chrono::steady_clock::now() < deadline; ++i) {
      if (!s->client->send(c.message(i))) {
        status = s->server->wait_exit();
        break;
      }
      status = s->server->wait_exit(0ms);
    }
    EXPECT_EQ(status, std::optional<int>(1)) << s->server->log();
    EXPECT_NE(s->server->log().find("session ended with error"), std::string::npos) << s->server->log();
  }
}

}  // namespace
}  // namespace ovrin::server::testing
