#include <gtest/gtest.h>

#include <cstdlib>

#include "glue.hpp"
#include "ovrin-ui/dispatch.hpp"
#include "ovrin-ui/frame_paintable.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include <fake-server/fake_server.hpp>

#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;

namespace step = ovrin::testing::step;
using ovrin::testing::Script;

class ReconnectTest : public WindowTest {
 protected:
  // A window with one --connect tab to a fake server that plays `steps` to each
  // connection after the client's Hello.
  TabPtr open_tab(std::vector<ovrin::testing::Step> steps) {
    steps.insert(steps.begin(), step::WaitFor{"Hello"});
    server_ = ovrin::testing::FakeServer::listen(Script{std::move(steps)}).value();
    Cli cli;
    cli.connect = {"127.0.0.1:" + std::to_string(server_->port())};
    app_ = open_window(cli);
    return app_->tabs.at(0);
  }
  static std::vector<ovrin::testing::Step> handshake_then(std::vector<ovrin::testing::Step> more) {
    std::vector<ovrin::testing::Step> steps = {step::Send{ovrin::testing::hello_ack(), {}},
                                               step::Send{ovrin::testing::stream_config(1920, 1080), {}}};
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  }
  std::unique_ptr<ovrin::testing::FakeServer> server_;
  AppPtr app_;
};

TEST_F(ReconnectTest, AHandshakeConnectsTheTab) {
  auto tab = open_tab(handshake_then({}));
  ASSERT_TRUE(spin_until([&] { return tab->connected; }));
  EXPECT_EQ(tab->status, "");
  EXPECT_FALSE(gtk_widget_get_visible(app_->status_label));
  EXPECT_EQ(label_text(app_->stats_label), "CPU→CPU");
  EXPECT_EQ(tab->connected_view_width, 1920u);
  EXPECT_EQ(tab->fps_cap, 60u);
}

// A GTK without dmabuf texture import keeps the attempt off the GPU before any GPU
// work: the reason is logged, the Hello offers only Single420, the label says CPU→CPU.
TEST_F(ReconnectTest, AWindowThatCannotImportDmabufsStreamsOnTheCpu) {
  const auto reason = dmabuf_import_missing();
  if (!reason) GTEST_SKIP() << "this GTK imports dmabuf textures";
  ::unsetenv("OVRIN_VIDEO");
  auto tab = open_tab(handshake_then({}));
  ASSERT_TRUE(spin_until([&] { return tab->connected; }));
  EXPECT_EQ(label_text(app_->stats_label), "CPU→CPU");
  const auto hello = server_->wait_for("Hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<proto::ClientMsg::Hello>(hello->msg).caps.chroma, std::vector{proto::ChromaMode::Single420});
  EXPECT_NE(log_so_far().find("warning ovrin::net: no usable GPU; falling back to the CPU pipeline error=\"" +
                              *reason + "\""),
            std::string::npos)
      << log_so_far();
}

TEST_F(ReconnectTest, StatisticsOfAStreamReachTheLabelAndTheLog) {
  auto steps = handshake_then({});
  steps[1] = step::Send{ovrin::testing::stream_config(320, 240), {}};
  step::Video video;
  video.width = 320;
  video.height = 240;
  video.count = 150;
  steps.emplace_back(video);
  auto tab = open_tab(steps);
  // Statistics made before the window has taken its first picture show no size yet ("0x0"),
  // so the size shows in a later second.
  ASSERT_TRUE(spin_until([&] {
    const auto text = label_text(app_->stats_label);
    return text.find(" fps ") != std::string::npos && text.ends_with("  320x240 @60");
  })) << label_text(app_->stats_label);
  const auto text = label_text(app_->stats_label);
  EXPECT_TRUE(text.starts_with("CPU→CPU  ")) << text;
  EXPECT_NE(log_so_far().find("debug ovrin: statistics machine=" + tab->name + " text=\"" + text + "\""),
            std::string::npos);
}

TEST_F(ReconnectTest, HostEndStopsWithoutRetrying) {
  auto tab = open_tab(handshake_then({step::Send{proto::ServerMsg::Error{257, "bye", std::nullopt}, {}}}));
  ASSERT_TRUE(spin_until([&] { return tab->stopped; }));
  EXPECT_EQ(label_text(app_->status_label), "Disconnected by the host. Click the tab to reconnect.");
  spin_for(2s);
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(ReconnectTest, IncompatibleServerStopsWithItsReason) {
  auto tab = open_tab(handshake_then({step::Send{proto::ServerMsg::Error{2, "x", std::nullopt}, {}}}));
  ASSERT_TRUE(spin_until([&] { return tab->stopped; }));
  EXPECT_EQ(label_text(app_->status_label), "x");
  spin_for(2s);
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(ReconnectTest, CleanCloseAfterConnectedRetriesWithoutAnErrorLine) {
  auto tab = open_tab(handshake_then({step::Close{}}));
  ASSERT_TRUE(spin_until([&] { return tab->reconnect_attempt == 1; }));
  EXPECT_EQ(tab->status, "Reconnecting… (attempt 1)");
  EXPECT_EQ(label_text(app_->status_label), "Reconnecting… (attempt 1)");
  EXPECT_TRUE(gtk_widget_get_visible(app_->status_label));
}

TEST_F(ReconnectTest, FiveRetriesOneAndAHalfSecondsApartThenAClickRestarts) {
  auto tab = open_tab({step::Close{}});
  auto& app = app_;
  auto& server = *server_;

  // Each retry comes the delay after the window showed the end of the attempt before
  // it: a timer of the same length, started then, fires just after the retry's, whatever
  // the main loop's pace, and finds the next attempt started.
  auto at_delay = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> statuses;
  auto record = [&] {
    if (!statuses.empty() && statuses.back() == tab->status) return;
    statuses.push_back(tab->status);
    if (tab->status.find("Reconnecting…") != std::string::npos) {
      after(reconnect_delay_ms, [at_delay, tab] { at_delay->push_back(tab->status); });
    }
  };
  ASSERT_TRUE(spin_until(
      [&] {
        record();
        return tab->stopped;
      },
      45s));  // about 10 s; a safety net under the test's own 60 s limit
  spin_for(2s);  // nothing more is tried
  ASSERT_EQ(server.connections(), 6u);
  // The server closes as soon as a Hello has arrived, so Hellos are at least the delay
  // apart.
  std::vector<std::uint64_t> hellos;
  for (const auto& received : server.records()) {
    if (ovrin::testing::type_name(received.msg) == "Hello") hellos.push_back(received.at_ms);
  }
  ASSERT_EQ(hellos.size(), 6u);
  for (std::size_t i = 1; i < hellos.size(); ++i) {
    const auto gap = hellos[i] - hellos[i - 1];
    EXPECT_GE(gap, 1500u) << "retry " << i;
    std::cerr << "retry " << i << " after " << gap << " ms\n";
  }
  EXPECT_EQ(*at_delay, std::vector<std::string>(5, "Error: connection closed\nConnecting…"));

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
  ASSERT_TRUE(spin_until([&] { return server.connections() == 7; }));
}

TEST_F(ReconnectTest, ClosingATabEndsItsAttemptAndItsPendingRetry) {
  auto tab = open_tab({step::Close{}});
  auto& app = app_;
  auto& server = *server_;
  ASSERT_TRUE(spin_until([&] { return tab->reconnect_attempt == 1; }));
  close_tab(app, tab->name);
  EXPECT_FALSE(tab->commands);
  EXPECT_TRUE(app->tabs.empty());
  EXPECT_EQ(label_text(app->status_label), "Not connected");
  spin_for(2s);
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace ovrin::ui::testing
