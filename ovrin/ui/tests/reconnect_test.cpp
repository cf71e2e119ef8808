#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ovrin-ui/dispatch.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include "process.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections on a loopback port and closes each once the client's first bytes
// (its Hello) have arrived, noting when every connection came and went.
class ClosingServer {
 public:
  ClosingServer() : listener_(listen_loopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
  [[nodiscard]] std::vector<std::pair<Clock::time_point, Clock::time_point>> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const auto came = Clock::now();
      char buffer[4096];
      (void)::read(client, buffer, sizeof buffer);
      ::close(client);
      std::lock_guard lock(mutex_);
      connections_.emplace_back(came, Clock::now());
    }
  }

  Listener listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> connections_;
};

class ReconnectTest : public WindowTest {
 protected:
  // A window with one --connect tab to the closing server.
  TabPtr open_tab() {
    Cli cli;
    cli.connect = {server_.address()};
    app_ = open_window(cli);
    return app_->tabs.at(0);
  }
  ClosingServer server_;
  AppPtr app_;
};

TEST_F(ReconnectTest, FiveRetriesOneAndAHalfSecondsApartThenAClickRestarts) {
  auto tab = open_tab();
  auto& app = app_;
  auto& server = server_;

  std::vector<std::string> statuses;
  auto record = [&] {
    if (statuses.empty() || statuses.back() != tab->status) statuses.push_back(tab->status);
  };
  ASSERT_TRUE(spin_until(
      [&] {
        record();
        return tab->stopped;
      },
      30s));
  spin_for(2s);  // nothing more is tried
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 6u);
  for (std::size_t i = 1; i < connections.size(); ++i) {
    const auto gap = connections[i].first - connections[i - 1].second;
    EXPECT_GE(gap, 1500ms) << "retry " << i;
    // The event poll and the thread start add a little; a loaded machine adds more.
    EXPECT_LT(gap, 2500ms) << "retry " << i;
    std::cerr << "retry " << i << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms\n";
  }

  std::vector<std::string> expected = {"Connecting…"};
  for (int n = 1; n <= 5; ++n) {
    expected.push_back("Error: connection closed\nReconnecting… (attempt " + std::to_string(n) + ")");
    expected.push_back("Error: connection closed\nConnecting…");
  }
  expected.push_back("Error: connection closed\nDisconnected — click the tab to reconnect");
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(label_text(app->status_label), expected.back());

  open_or_show_machine(app, tab->name);  // what a click on its strip entry does
  EXPECT_EQ(tab->status, "Error: connection closed\nConnecting…");
  ASSERT_TRUE(spin_until([&] { return server.connections().size() == 7; }));
}

TEST_F(ReconnectTest, CleanEndAfterAWorkingSessionRetriesWithoutAnErrorLine) {
  auto tab = open_tab();
  auto& app = app_;
  ASSERT_TRUE(spin_until([&] { return tab->reconnect_attempt == 1; }));
  // Close the tab's pending retry out of the way and play a working session by hand.
  open_or_show_machine(app, tab->name);
  const auto generation = tab->generation;
  handle_tab_event(net::UiEvent::Connected{"?→CPU", 1280, 720, 60, false}, tab, app, generation);
  EXPECT_EQ(tab->reconnect_attempt, 0u);
  EXPECT_FALSE(tab->last_error);
  handle_tab_event(net::UiEvent::Disconnected{}, tab, app, generation);
  EXPECT_EQ(tab->status, "Reconnecting… (attempt 1)");
  EXPECT_EQ(label_text(app->status_label), "Reconnecting… (attempt 1)");
  EXPECT_TRUE(gtk_widget_get_visible(app->status_label));
}

TEST_F(ReconnectTest, ClosingATabEndsItsAttemptAndItsPendingRetry) {
  auto tab = open_tab();
  auto& app = app_;
  auto& server = server_;
  ASSERT_TRUE(spin_until([&] { return tab->reconnect_attempt == 1; }));
  close_tab(app, tab->name);
  EXPECT_FALSE(tab->commands);
  EXPECT_TRUE(app->tabs.empty());
  EXPECT_EQ(label_text(app->status_label), "Not connected");
  spin_for(2s);
  EXPECT_EQ(server.connections().size(), 1u);
}

}  // namespace
}  // namespace ovrin::ui::testing
