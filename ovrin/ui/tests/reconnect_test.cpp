#include <gtest/gtest.h>



#include "ovrin-ui/dispatch.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include "scripted_server.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;

class ReconnectTest : public WindowTest {
 protected:
  // A window with one --connect tab to a server that plays `script` to each connection.
  TabPtr open_tab(std::vector<proto::ServerMsg> script = {},
                  ScriptedServer::After after = ScriptedServer::After::Close) {
    server_.emplace(std::move(script), after);
    Cli cli;
    cli.connect = {server_->address()};
    app_ = open_window(cli);
    return app_->tabs.at(0);
  }
  static std::vector<proto::ServerMsg> handshake_then(proto::ServerMsg msg) {
    auto script = handshake();
    script.push_back(std::move(msg));
    return script;
  }
  std::optional<ScriptedServer> server_;
  AppPtr app_;
};

TEST_F(ReconnectTest, AHandshakeConnectsTheTab) {
  auto tab = open_tab(handshake(), ScriptedServer::After::StayOpen);
  ASSERT_TRUE(spin_until([&] { return tab->connected; }));
  EXPECT_EQ(tab->status, "");
  EXPECT_FALSE(gtk_widget_get_visible(app_->status_label));
  EXPECT_EQ(label_text(app_->stats_label), "CPU→CPU");
  EXPECT_EQ(tab->connected_view_width, 1920u);
  EXPECT_EQ(tab->fps_cap, 60u);
}

TEST_F(ReconnectTest, HostEndStopsWithoutRetrying) {
  auto tab = open_tab(handshake_then(proto::ServerMsg::Error{257, "bye", std::nullopt}));
  ASSERT_TRUE(spin_until([&] { return tab->stopped; }));
  EXPECT_EQ(label_text(app_->status_label), "Disconnected by the host. Click the tab to reconnect.");
  spin_for(2s);
  EXPECT_EQ(server_->connections().size(), 1u);
}

TEST_F(ReconnectTest, IncompatibleServerStopsWithItsReason) {
  auto tab = open_tab(handshake_then(proto::ServerMsg::Error{2, "x", std::nullopt}));
  ASSERT_TRUE(spin_until([&] { return tab->stopped; }));
  EXPECT_EQ(label_text(app_->status_label), "x");
  spin_for(2s);
  EXPECT_EQ(server_->connections().size(), 1u);
}

TEST_F(ReconnectTest, CleanCloseAfterConnectedRetriesWithoutAnErrorLine) {
  auto tab = open_tab(handshake());
  ASSERT_TRUE(spin_until([&] { return tab->reconnect_attempt == 1; }));
  EXPECT_EQ(tab->status, "Reconnecting… (attempt 1)");
  EXPECT_EQ(label_text(app_->status_label), "Reconnecting… (attempt 1)");
  EXPECT_TRUE(gtk_widget_get_visible(app_->status_label));
}

TEST_F(ReconnectTest, FiveRetriesOneAndAHalfSecondsApartThenAClickRestarts) {
  auto tab = open_tab();
  auto& app = app_;
  auto& server = *server_;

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

TEST_F(ReconnectTest, ClosingATabEndsItsAttemptAndItsPendingRetry) {
  auto tab = open_tab();
  auto& app = app_;
  auto& server = *server_;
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
