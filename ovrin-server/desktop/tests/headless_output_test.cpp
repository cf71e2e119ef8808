// The headless output and its keep-awake thread against an in-test compositor socket that
// keeps a monitor list and answers the output commands.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_hyprland.hpp"
#include "ovrin-server-desktop/headless_output.hpp"
#include "ovrin-server-desktop/output_keeper.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How a monitor is listed; the defaults are what a newly created output gets.
struct Listed {
  std::uint32_t width = 1024, height = 768;
  float scale = 1.0F;
  bool dpms = true;
};

// The compositor's side: monitors and how the output commands are answered.
struct Desktop {
  // Guards all fields: answer runs on the fake socket's thread while tests change replies.
  std::mutex mutex;
  std::map<std::string, Listed> monitors;
  bool list_created = true;      // a created output shows up in the list
  bool answer_create = true;     // false: the create request is never answered
  std::string create_reply = "ok";
  std::string dpms_reply = "ok";  // the reply to the plain dpms dispatcher

  // Returns the reply to one command, or nullopt for no reply; the substr offsets 23, 14 and 17
  // are the lengths of the matched prefixes.
  std::optional<std::string> answer(std::string_view command) {
    std::lock_guard lock(mutex);
    if (command == "j/monitors all") {
      nlohmann::json list = nlohmann::json::array();
      // Ids follow the map's name order, not creation order.
      int id = 0;
      for (const auto& [name, m] : monitors) {
        list.push_back({{"id", id++}, {"name", name}, {"width", m.width}, {"height", m.height},
                        {"scale", m.scale}, {"dpmsStatus", m.dpms}});
      }
      return list.dump();
    }
    if (command.starts_with("output create headless ")) {
      if (create_reply != "ok") return create_reply;
      if (list_created) monitors[std::string(command.substr(23))] = Listed{};
      if (!answer_create) return std::nullopt;
      return "ok";
    }
    if (command.starts_with("output remove ")) {
      return monitors.erase(std::string(command.substr(14))) ? "ok" : "no such output";
    }
    // Parses e.g. "keyword monitor ovrin-3,1920x1080@60,auto,1" into five fields; the refresh rate
    // is read but not stored, and dpms is kept.
    unsigned w = 0, h = 0, hz = 0;
    float scale = 0;
    char name[64] = {};
    if (std::sscanf(std::string(command).c_str(), "keyword monitor %63[^,],%ux%u@%u,auto,%f", name,
                    &w, &h, &hz, &scale) == 5) {
      auto found = monitors.find(name);
      if (found == monitors.end()) return "no such monitor";
      found->second = Listed{w, h, scale, found->second.dpms};
      return "ok";
    }
    if (command.starts_with("dispatch dpms on ")) {
      if (dpms_reply != "ok") return dpms_reply;
      // operator[] also adds a monitor not yet listed.
      monitors[std::string(command.substr(17))].dpms = true;
      return "ok";
    }
    // The newer dispatcher form is always accepted and changes nothing.
    if (command.starts_with("dispatch hl.dsp.dpms(")) return "ok";
    return "unknown request";
  }
};

class Headless : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temp dir exists before XDG_RUNTIME_DIR points
  // at it and desktop_ before the fake's callback can use it.
  Headless()
      : runtime_env_("XDG_RUNTIME_DIR", dir_.path().string()),
        fake_(dir_.path() / "sig" / ".socket.sock",
              [this](std::string_view command) { return desktop_.answer(command); }) {}

  hypr::ipc::HyprInstance instance() const { return {"sig", dir_.path() / "sig"}; }
  // Lock files live at <dir>/ovrin/sig-<name>.lock.
  fs::path lock_path(std::string_view name) const {
    return dir_.path() / "ovrin" / fmt::format("sig-{}.lock", name);
  }
  // Only the commands that change something, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.received()) {
      if (r.command != "j/monitors all") out.push_back(r.command);
    }
    return out;
  }
  bool sent(std::string_view command) const {
    const auto all = commands();
    return std::find(all.begin(), all.end(), command) != all.end();
  }
  // Whether another process could take the name now.
  bool lock_free(std::string_view name) const {
    const int fd = ::open(lock_path(name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  static proto::ClientCaps caps(std::uint32_t w, std::uint32_t h) {
    proto::ClientCaps c;
    c.max_width = w;
    c.max_height = h;
    return c;
  }

  hypr::ipc::testing::TempDir dir_;
  hypr::ipc::testing::ScopedEnv runtime_env_;
  Desktop desktop_;
  hypr::ipc::testing::FakeHyprland fake_;
};

// ovrin-1 is locked and ovrin-2 listed, so the first free name is ovrin-3; the 3840x2160 client
// gets a 1920x1080 first mode.
TEST_F(Headless, SkipsLockedAndListedNamesSetsTheFirstModeAndRemovesOnDrop) {
  fs::create_directories(dir_.path() / "ovrin");
  // ovrin-1 is held by another server, ovrin-2 was left behind by a crashed one.
  const int other = ::open(lock_path("ovrin-1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  desktop_.monitors["ovrin-2"] = Listed{};
  desktop_.monitors["DP-1"] = Listed{2560, 1440};

  {
    auto out = create_headless_output(instance(), caps(3840, 2160));
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(out->name(), "ovrin-3");
    EXPECT_TRUE(out->created());
    EXPECT_EQ(out->width, 1920u);
    EXPECT_EQ(out->height, 1080u);
    EXPECT_EQ(out->scale, 1.0F);
    EXPECT_FALSE(lock_free("ovrin-3"));
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "output create headless ovrin-3",
                              "keyword monitor ovrin-3,1920x1080@60,auto,1"}));
  }
  // Leaving the scope destroys the output, which removes the monitor and releases its lock.
  EXPECT_EQ(commands().back(), "output remove ovrin-3");
  EXPECT_TRUE(lock_free("ovrin-3"));
  EXPECT_FALSE(desktop_.monitors.contains("ovrin-3"));
  ::close(other);
}

TEST(HeadlessFirstMode, FollowsTheClientsPictureSize) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080}, {200, 100, 320, 240}, {1001, 701, 1000, 700}, {0, 0, 320, 240}};
  for (const auto& c : cases) {
    proto::ClientCaps caps;
    caps.max_width = c.w;
    caps.max_height = c.h;
    EXPECT_EQ(initial_headless_mode(caps), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

TEST_F(Headless, AnOutputNeverListedIsRemovedAndItsNameReleased) {
  desktop_.list_created = false;
  // Short setup times keep the wait for a never-listed output brief.
  HeadlessSetupTimes quick;
  quick.after_ok = 100ms;
  quick.poll = 20ms;
  auto out = create_headless_output(instance(), caps(1920, 1080), quick);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full_text(),
            "headless output ovrin-1 did not appear before the setup deadline");
  EXPECT_EQ(commands().back(), "output remove ovrin-1");
  EXPECT_TRUE(lock_free("ovrin-1"));
}

TEST_F(Headless, ARefusedCreateFailsWithTheReplyAndFreesTheName) {
  desktop_.create_reply = "no headless backend";
  auto out = create_headless_output(instance(), caps(1920, 1080));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full_text(),
            "create headless output: hyprctl `output create headless ovrin-1` failed: no "
            "headless backend");
  // The compositor's refusal stays typed under the context, for a caller to look at.
  const auto* refused = out.error().cause<hypr::ipc::Error>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->kind, hypr::ipc::ErrorKind::Command);
  EXPECT_EQ(refused->response, "no headless backend");
  // A refused create leaves nothing to remove, yet the name's lock is released.
  EXPECT_FALSE(sent("output remove ovrin-1"));
  EXPECT_TRUE(lock_free("ovrin-1"));
}

TEST_F(Headless, ACreateAnsweredTooLateIsStillAcceptedOnceListed) {
  // Success here rests on the monitor list alone.
  desktop_.answer_create = false;  // listed at once, answered never: the IPC read times out
  auto out = create_headless_output(instance(), caps(1280, 720));
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->name(), "ovrin-1");
  EXPECT_EQ(out->width, 1280u);
  EXPECT_EQ(out->height, 720u);
}

// Waits (as a safety net only) until the compositor received `command`.
bool wait_for(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Headless, KeeperSwitchesAnOutputOnThatIsOffAndStopsAtOnce) {
  desktop_.monitors["ovrin-1"] = Listed{1920, 1080, 1.0F, false};
  desktop_.monitors["DP-1"] = Listed{1920, 1080, 1.0F, false};  // not ours: left alone
  {
    // An interval far longer than the test: the drop must not wait it out.
    auto keeper = spawn_output_keeper(instance(), "ovrin-1", std::chrono::hours(1));
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(wait_for([&] { return sent("dispatch dpms on ovrin-1"); }));
  }
  EXPECT_EQ(commands(), (std::vector<std::string>{"dispatch dpms on ovrin-1"}));

  // The next round finds it on and sends nothing.
  {
    auto keeper = spawn_output_keeper(instance(), "ovrin-1", 10ms);
    // Five received commands include the list queries of several rounds; only the first keeper's
    // dpms command changed anything.
    ASSERT_TRUE(wait_for([&] { return fake_.received().size() >= 5; }));
  }
  EXPECT_EQ(commands().size(), 1u);
}

// The plain dispatcher goes first; the Lua form follows only when the reply asks for it, and an
// other refusal fails.
TEST_F(Headless, DpmsUsesTheNewerFormOnlyWhenTheCompositorAsksForLua) {
  struct Case {
    const char* plain_reply;
    bool alternative_sent;
    bool ok;
  };
  const Case cases[] = {
      {"ok", false, true},
      {"dispatchers are lua now", true, true},
      {"invalid dispatcher", false, false},
  };
  const std::string alternative = "dispatch hl.dsp.dpms({ action = \"on\", monitor = \"ovrin-1\" })";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain_reply);
    {
      std::lock_guard lock(desktop_.mutex);
      desktop_.dpms_reply = c.plain_reply;
    }
    const auto before = commands().size();
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(static_cast<bool>(set_dpms(instance(), "ovrin-1", true, cancel)), c.ok);
    const auto all = commands();
    EXPECT_EQ(all.at(before), "dispatch dpms on ovrin-1");
    // The alternative counts as sent only when it is the one extra command after the plain one.
    EXPECT_EQ(all.size() == before + 2 && all.back() == alternative, c.alternative_sent);
  }
  // Cancelled: nothing is sent.
  const auto before = commands().size();
  // A cancel flag already set makes set_dpms succeed without sending anything.
  const std::atomic<bool> cancelled{true};
  EXPECT_TRUE(set_dpms(instance(), "ovrin-1", true, cancelled));
  EXPECT_EQ(commands().size(), before);
}

}  // namespace
}  // namespace ovrin::server
