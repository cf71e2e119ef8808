/*
 * Provides the shared fixture for in-process window tests. It registers one Adwaita application
 * per process on a private display. Each test gets a fresh temporary root, environment variables
 * pointing into it, and a log captured from standard output. SetUp must run before any window is
 * built, because the application and the variables the window reads come from it. TearDown closes
 * every tab before destroying its window and prints the log only for a failing test. The spin
 * helpers drive the default main context so that timers and signals fire while a test waits.
 */
#include "window_fixture.hpp"

#include <adwaita.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <ovrin-log/log.hpp>

#include "display_env.hpp"
#include "ovrin-ui/tabs.hpp"
#include "ovrin-ui/window.hpp"

namespace ovrin::ui::testing {
namespace {

namespace fs = std::filesystem;

AdwApplication* application() {
  // The static lambda runs on the first call only. The DisplayEnv is static too, so the display
  // outlives every later use of the application.
  static AdwApplication* app = [] {
    static DisplayEnv display;
    auto* a = adw_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(a), nullptr, &error)) {
      throw std::runtime_error(error->message);
    }
    // Keeps the application alive without a window, as its main loop would.
    g_application_hold(G_APPLICATION(a));
    return a;
  }();
  return app;
}

}  // namespace

void WindowTest::SetUp() {
  // The directory is named by process id so that separate test processes do not share it, and it
  // is wiped first in case an earlier run left it behind.
  root_ = fs::temp_directory_path() / ("ovrin-window-" + std::to_string(::getpid()));
  fs::remove_all(root_);
  fs::create_directories(root_ / "home");
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  // Logs at debug level to standard output with colour off, so tests can search plain lines;
  // capture starts right after.
  ovrin::log::init(*ovrin::log::parse_filter("debug"), false, ovrin::log::Stream::Stdout);
  ::testing::internal::CaptureStdout();
  capturing_ = true;
  (void)application();
}

void WindowTest::TearDown() {
  // Every attempt ends with its tab, so no connection outlives the test.
  for (const auto& app : windows_) {
    while (!app->tabs.empty()) close_tab(app, app->tabs.front()->name);
    gtk_window_destroy(GTK_WINDOW(app->window));
  }
  windows_.clear();
  // capturing_ keeps GetCapturedStdout from being called when SetUp failed before capture began.
  if (capturing_) log_ += ::testing::internal::GetCapturedStdout();
  if (HasFailure()) std::cerr << "---- log\n" << log_ << "----\n";
  fs::remove_all(root_);
}

AppPtr WindowTest::open_window(Cli cli) {
  windows_.push_back(build_main_window(application(), cli));
  return windows_.back();
}

bool WindowTest::spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short timer keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

void WindowTest::spin_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // The extra second keeps spin_until's own deadline from ending the wait before `end`.
  spin_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
}

std::string WindowTest::log_so_far() {
  // Stops the capture to collect what was written, then restarts it; log_ grows across calls, so
  // each call returns the whole log so far.
  log_ += ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  return log_;
}

void WindowTest::write_config(const std::string& text) const {
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << text;
}

std::string WindowTest::read_config() const {
  std::ifstream in(config_file());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WindowTest::install_fake_ssh(const std::string& script) const {
  // The fake ssh directory goes in front of PATH so that it is found before any real ssh.
  const std::string path = std::string(OVRIN_FAKE_SSH_DIR) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("FAKE_SSH_RECORD", ssh_record().c_str(), 1);
  // Without a script, FAKE_SSH_SERVER is removed so that the fake ssh fails like an unreachable
  // host.
  if (script.empty()) {
    ::unsetenv("FAKE_SSH_SERVER");
    return;
  }
  std::ofstream(root_ / "script") << script;
  const auto server = std::string(OVRIN_FAKE_SERVER) + " --stdio --script " + (root_ / "script").string();
  ::setenv("FAKE_SSH_SERVER", server.c_str(), 1);
}

std::string label_text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

}  // namespace ovrin::ui::testing
