// The `ovrin` program itself on a private X display: its command line, its first window
// and the desktop theme it follows, seen from outside with xdotool and screenshots.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "display_env.hpp"

namespace {

namespace fs = std::filesystem;
using ovrin::ui::testing::run_tool;
using namespace std::chrono_literals;

ovrin::ui::testing::DisplayEnv& display() {
  static ovrin::ui::testing::DisplayEnv env;
  return env;
}

struct Finished {
  int status;
  std::string out, err;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A run of the program with `env` added to this process's environment.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& dir)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    // Started with posix_spawn, as the other fixtures start their programs: the test process
    // has threads, and a forked child that allocated could hang on a lock held at the fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!env.contains(std::string(entry.substr(0, entry.find('='))))) env_strings.emplace_back(entry);
    }
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(OVRIN_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + OVRIN_PROGRAM);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Finished wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out_), read_text(err_)};
  }
  // How the program ended ("status N", "signal N"), or nothing while it runs.
  [[nodiscard]] std::optional<std::string> ended() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
      pid_ = -1;
      ended_ = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
    }
    return ended_;
  }
  [[nodiscard]] std::string out() const { return read_text(out_); }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> ended_;
  fs::path out_, err_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)display();
    dir_ = fs::temp_directory_path() / ("ovrin-program-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
    env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"HOME", (dir_ / "home").string()}, {"NO_COLOR", "1"}};
  }
  // What the last program run wrote, shown when the test failed (the program's log is its
  // standard output; a crash report goes to standard error).
  void TearDown() override {
    if (HasFailure()) {
      for (const char* stream : {"stdout", "stderr"}) {
        std::cerr << "---- ovrin's " << stream << " ----\n" << read_text(dir_ / stream) << "\n";
      }
    }
    fs::remove_all(dir_);
  }

  // Whether `program` shows a window named `title` within 20 s, while it runs.
  static ::testing::AssertionResult window_appears(Program& program, const std::string& title) {
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; !window_exists(title);) {
      if (const auto ended = program.ended()) {
        return ::testing::AssertionFailure() << "ovrin ended (" << *ended << ") before its window \"" << title
                                             << "\" appeared";
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "no window \"" << title << "\" within 20 s";
      }
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionSuccess();
  }
  // Only a window on the screen counts: GTK names its hidden 1x1 leader window, made as
  // soon as the display is opened, after the program, and xdotool matches names ignoring
  // case, so "^Ovrin$" finds it even in a program that dies before showing anything.
  static bool window_exists(const std::string& title) {
    try {
      run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  // The screen's pixel at (x, y) as RRGGBB.
  std::string pixel(int x, int y) const {
    const auto shot = (dir_ / "screen.png").string();
    run_tool({"import", "-window", "root", shot});
    auto hex = run_tool({"convert", shot, "-format", "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                         "info:"});
    return hex.substr(0, 6);
  }
  // The pixel at (x, y) once it is `expected`, or as it is when the time is up.
  std::string pixel_within(int x, int y, const std::string& expected) const {
    std::string colour = pixel(x, y);
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         colour != expected && std::chrono::steady_clock::now() < deadline; colour = pixel(x, y)) {
      std::this_thread::sleep_for(100ms);
    }
    return colour;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProgramTest, CommandLineRefusalsExitTwoWithUsage) {
  const std::vector<std::vector<std::string>> refused = {
      {"--headless", "--output", "DP-1"}, {"--video", "GPU"}, {"a@b", "c@d"}, {"--server-bin", "x", "--server-bin", "y"}};
  for (const auto& args : refused) {
    auto run = Program(args, env_, dir_).wait();
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.err.find("Usage: ovrin"), std::string::npos) << run.err;
  }
  auto version = Program({"--version"}, env_, dir_).wait();
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ovrin 0.5.0\n");
}

TEST_F(ProgramTest, FirstStartOpensTheEmptyWindow) {
  env_["OVRIN_LOG"] = "warn";
  Program ovrin({}, env_, dir_);
  ASSERT_TRUE(window_appears(ovrin, "Ovrin"));
  // The picture area below the header bar is the black `.video` background, once the
  // window has painted (a loaded machine names the window first).
  EXPECT_EQ(pixel_within(200, 300, "000000"), "000000");
  // No warnings on a first start, but for the local keymap: X11 has no Wayland keyboard
  // to follow.
  std::istringstream lines(ovrin.out());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("hypr_input::keymap_watch: stopped following the keymap"), std::string::npos) << line;
  }
  // A program that died leaves a black screen and no warnings behind too.
  EXPECT_EQ(ovrin.ended(), std::nullopt);
}

TEST_F(ProgramTest, ClickingARememberedMachineOpensItsTab) {
  fs::create_directories(dir_ / "config" / "ovrin");
  std::ofstream(dir_ / "config" / "ovrin" / "config.toml") << "machines = [\"A\", \"B\"]\n";
  env_["PATH"] = std::string(OVRIN_FAKE_SSH_DIR) + ":" + std::getenv("PATH");
  Program ovrin({}, env_, dir_);
  ASSERT_TRUE(window_appears(ovrin, "Ovrin"));
  // The first strip entry sits at the start of the header bar of the window at (0, 0). A
  // loaded machine can name the window before its header bar takes clicks: click again
  // until the tab opens.
  for (int i = 0; i < 40 && !window_exists("A — Ovrin"); ++i) {
    run_tool({"xdotool", "mousemove", "30", "28", "click", "1"});
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(window_appears(ovrin, "A — Ovrin"));
}

TEST_F(ProgramTest, FollowsTheDesktopThemePalette) {
  const auto theme = dir_ / "home" / ".local/state/omarchy/current/theme";
  fs::create_directories(theme);
  std::ofstream(theme / "colors.toml") << "background = #1a1b26\n";
  env_["OVRIN_LOG"] = "info";
  Program ovrin({}, env_, dir_);
  ASSERT_TRUE(window_appears(ovrin, "Ovrin"));
  const auto applied = [&] {
    return ovrin.out().find("info ovrin::theme: applying Omarchy theme colours mode=Dark") != std::string::npos;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !applied() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(applied()) << ovrin.out();
  // The header bar, right of the address bar and left of the toggles.
  EXPECT_EQ(pixel_within(700, 10, "1A1B26"), "1A1B26");
}

}  // namespace
