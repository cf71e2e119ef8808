// ovrin under sway, headless: the local keymap in the Hello and in later Keymap messages,
// and the compositor's answer to the shortcut inhibition.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fake-server/fake_server.hpp>
#include <hypr-input/input_thread.hpp>
#include <sway-fixture/sway.hpp>

#include "display_env.hpp"
#include "process.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;
namespace step = ovrin::testing::step;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every wait's safety limit, below the test's own time limit: on two loaded cores the
// client program under sway took more than 10 s from its start to its Hello.
constexpr std::chrono::milliseconds kSafetyLimit = 40s;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kSafetyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The client program on sway's socket, its log in a file; stopped by its process id.
class Client {
 public:
  Client(const ovrin::testing::Sway& sway, std::uint16_t port, const std::filesystem::path& home)
      : log_(home / "client.log") {
    std::filesystem::create_directories(home);
    ::setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", sway.runtime_dir().c_str(), 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("OVRIN_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    const std::string command = std::string("exec ") + OVRIN_PROGRAM + " --connect 127.0.0.1:" + std::to_string(port) +
                                " >" + log_.string() + " 2>&1";
    const auto spawned = spawn_piped_fd({"sh", "-c", command}, 3, false);
    pid_ = spawned.pid;
    ::close(spawned.read_end);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::string log() const { return read_file(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

template <class T>
std::vector<T> received(const ovrin::testing::FakeServer& server) {
  std::vector<T> out;
  for (const auto& r : server.records()) {
    if (const auto* m = std::get_if<T>(&r.msg)) out.push_back(*m);
  }
  return out;
}

// A 32x32 opaque red cursor with a blue top-left pixel and its hot spot at (5, 5).
step::Send red_cursor() {
  step::Send send{proto::ServerMsg::CursorShape{1, 32, 32, 5, 5, 32 * 32 * 4}, {}};
  for (int i = 0; i < 32 * 32; ++i) send.payload.insert(send.payload.end(), {0, 0, 255, 255});
  send.payload[0] = 255;
  send.payload[2] = 0;
  return send;
}

// "R,G,B" of one pixel of a PNG.
std::string pixel_at(const std::filesystem::path& png, int x, int y) {
  const auto at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return run_tool({"convert", png.string(), "-format",
                   "%[fx:int(255*" + at + ".r)],%[fx:int(255*" + at + ".g)],%[fx:int(255*" + at + ".b)]", "info:"});
}

TEST(SwayClient, KeymapsShortcutInhibitionAndTheRemoteCursor) {
  std::string why;
  auto sway = ovrin::testing::Sway::start(why);
  if (!sway) GTEST_SKIP() << "sway cannot start here: " << why;
  const auto wtype = ovrin::testing::find_program("wtype");
  if (!wtype) GTEST_SKIP() << "wtype is not installed";

  step::Video video;
  video.count = 3;
  auto server = ovrin::testing::FakeServer::listen(ovrin::testing::Script{
                                                       {step::WaitFor{"Hello"},
                                                        step::Send{ovrin::testing::hello_ack(), {}},
                                                        step::Send{ovrin::testing::stream_config(320, 240), {}},
                                                        video, step::WaitFor{"PointerMotion"}, red_cursor()}})
                    .value();
  // Virtual devices give the headless seat a keyboard, whose keymap the client follows,
  // and a pointer.
  auto input = hypr::input::spawn_input({"HEADLESS-1", hypr::wl::WlTarget{sway->socket(), std::nullopt}, std::nullopt},
                                        [](std::optional<std::string>) {});
  ASSERT_TRUE(input) << input.error().text();
  const auto home = std::filesystem::temp_directory_path() / ("ovrin-sway-" + std::to_string(::getpid()));
  Client client(*sway, server->port(), home);

  const auto hello = server->wait_for("Hello", 1, kSafetyLimit);
  ASSERT_TRUE(hello) << client.log();
  EXPECT_NE(std::get<proto::ClientMsg::Hello>(hello->msg).keymap.find("xkb_keymap"), std::string::npos)
      << client.log();
  ASSERT_TRUE(server->wait_for("FrameAck", 3, kSafetyLimit)) << client.log();

  // A virtual pointer over the window gives the picture the keyboard; the compositor then
  // holds its shortcuts back.
  ASSERT_TRUE(wait_until([&] {
    (void)input->send_motion(640, 400);
    return client.log().find("compositor shortcut inhibit inhibited=true") != std::string::npos;
  })) << client.log();

  // wtype types with a keymap of its own, which the seat then serves: it reaches the
  // server as a Keymap.
  const auto keymaps_before = received<proto::ClientMsg::Keymap>(*server).size();
  run_tool({*wtype, "x"});
  ASSERT_TRUE(wait_until([&] { return received<proto::ClientMsg::Keymap>(*server).size() > keymaps_before; }))
      << client.log();
  EXPECT_NE(received<proto::ClientMsg::Keymap>(*server).back().keymap.find("xkb_keymap"), std::string::npos);

  // The remote cursor shape is the pointer over the picture, hot spot at the pointer.
  const auto grim = ovrin::testing::find_program("grim");
  if (!grim) GTEST_SKIP() << "grim is not installed";
  const auto shot = home / "screen.png";
  ASSERT_TRUE(wait_until([&] {
    run_tool({*grim, "-c", shot.string()});
    return pixel_at(shot, 640 - 5 + 16, 400 - 5 + 16) == "255,0,0";
  })) << client.log();
  EXPECT_EQ(pixel_at(shot, 640 - 5, 400 - 5), "0,0,255");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ovrin::ui::testing
