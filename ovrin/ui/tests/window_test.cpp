/*
 * Tests the main window in process. It covers the first-start layout, how command-line,
 * config-file and address-bar machines become tabs, and how the recent-machines file follows
 * connecting, closing, reordering and forgetting. It also checks how statistics, hints and the
 * ends of a session show. Most tests call the window's functions directly and feed tab events by
 * hand through handle_tab_event with the tab's current generation. The main loop is spun only
 * where real connection attempts or timers must run. Refused loopback ports and a fake ssh keep
 * every attempt local.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <ovrin-log/log.hpp>

#include "glue.hpp"
#include "ovrin-ui/dispatch.hpp"
#include "ovrin-ui/tabs.hpp"
#include "ovrin-ui/window.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;

// True when the window's focus is the widget itself or lies inside it, such as the text field
// within an entry.
bool focus_inside(const App& app, GtkWidget* widget) {
  auto* focus = gtk_root_get_focus(GTK_ROOT(app.window));
  return focus != nullptr && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

bool revealed(GtkWidget* revealer) { return gtk_revealer_get_reveal_child(GTK_REVEALER(revealer)) != FALSE; }

std::string title(const App& app) { return gtk_window_get_title(GTK_WINDOW(app.window)); }

TEST_F(WindowTest, FirstStartShowsTheAddressBarWithFocus) {
  auto app = open_window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(app->window); }));
  ASSERT_TRUE(spin_until([&] { return focus_inside(*app, app->address_entry); }));
  EXPECT_EQ(title(*app), "Ovrin");
  EXPECT_EQ(label_text(app->status_label), "Not connected");
  EXPECT_TRUE(gtk_widget_get_visible(app->status_label));
  EXPECT_FALSE(gtk_widget_get_visible(app->stats_label));
  EXPECT_TRUE(revealed(app->address_revealer));
  EXPECT_FALSE(gtk_widget_get_visible(app->add_button));
  EXPECT_FALSE(gtk_widget_get_visible(app->tab_scroller));
  EXPECT_TRUE(app->tabs.empty());
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(WindowTest, ConnectTargetsOpenOneTabEachAndShowTheFirst) {
  Cli cli;
  // Duplicate targets collapse, so three addresses give two tabs; the host is ignored while
  // --connect targets are given.
  cli.connect = {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:1"};
  cli.host = "ignored@host";
  auto app = open_window(cli);
  ASSERT_EQ(app->tabs.size(), 2u);
  EXPECT_EQ(app->tabs[0]->name, "127.0.0.1:1");
  EXPECT_EQ(app->tabs[1]->name, "127.0.0.1:2");
  EXPECT_EQ(app->active_tab, app->tabs[0]);
  EXPECT_EQ(title(*app), "127.0.0.1:1 — Ovrin");
  EXPECT_FALSE(revealed(app->address_revealer));
  EXPECT_TRUE(gtk_widget_get_visible(app->add_button));
  EXPECT_EQ(connected_session_senders(app).size(), 2u);
  EXPECT_EQ(active_session_sender(app).size(), 1u);
  // With the clipboard turned off, neither the connected tabs' senders nor the active one are
  // offered.
  app->options.no_clipboard = true;
  EXPECT_TRUE(connected_session_senders(app).empty());
  EXPECT_TRUE(active_session_sender(app).empty());
  // Refused connections are retried, with the failure shown above the retry.
  ASSERT_TRUE(spin_until([&] { return app->tabs[0]->reconnect_attempt == 1; }));
  const auto status = label_text(app->status_label);
  EXPECT_TRUE(status.starts_with("Error: ")) << status;
  EXPECT_TRUE(status.ends_with("\nReconnecting… (attempt 1)")) << status;
  EXPECT_NE(log_so_far().find("error ovrin: connection failed machine=127.0.0.1:1"), std::string::npos);
  // --connect tabs never touch the recent-machines file.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(WindowTest, RecentMachinesFollowConnectCloseForgetAndDrops) {
  install_fake_ssh();
  // The blank entry and the duplicates are dropped, leaving A, B and C known and B and C open.
  write_config("machines = [\"A\", \" \", \"A\", \"B\", \"C\"]\nopen = [\"B\", \"C\", \"B\"]\n");
  Cli cli;
  cli.host = " user@host";
  // The leading space is trimmed, so the tab is named user@host.
  auto app = open_window(cli);
  // The file's open machines first, then the command line's, which is shown.
  ASSERT_EQ(app->tabs.size(), 3u);
  EXPECT_EQ(app->tabs[2]->name, "user@host");
  EXPECT_EQ(app->active_tab, app->tabs[2]);
  EXPECT_NE(read_config().find("shown = 'user@host'"), std::string::npos) << read_config();

  auto tab = app->tabs[2];
  // Passing the tab's current generation makes the event count. Connecting adds the machine to
  // both the known and the open lists and makes it the shown machine.
  handle_tab_event(net::UiEvent::Connected{"CPU→CPU", 1920, 1080, 60, false}, tab, app, tab->generation);
  EXPECT_TRUE(tab->connected);
  auto config = app->config.load();
  EXPECT_EQ(config.machines, (std::vector<std::string>{"A", "B", "C", "user@host"}));
  EXPECT_EQ(config.open, (std::vector<std::string>{"B", "C", "user@host"}));
  EXPECT_EQ(config.shown, "user@host");
  EXPECT_EQ(label_text(app->stats_label), "CPU→CPU");
  EXPECT_FALSE(gtk_widget_get_visible(app->status_label)) << label_text(app->status_label);

  // Closing a tab removes it from open but keeps it among the known machines.
  close_tab(app, "user@host");
  EXPECT_EQ(app->config.load().open, (std::vector<std::string>{"B", "C"}));
  close_tab(app, "B");
  close_tab(app, "C");
  EXPECT_TRUE(app->config.load().open.empty());
  EXPECT_EQ(title(*app), "Ovrin");
  EXPECT_EQ(label_text(app->status_label), "Not connected");

  // With false, C moves before A: {A, B, C, user@host} becomes {C, A, B, user@host}. With true, it
  // moves after A, giving {A, C, B, user@host}.
  reorder_machines(app, "C", "A", false);
  EXPECT_EQ(app->config.load().machines, (std::vector<std::string>{"C", "A", "B", "user@host"}));
  reorder_machines(app, "C", "A", true);
  EXPECT_EQ(app->config.load().machines, (std::vector<std::string>{"A", "C", "B", "user@host"}));
  // The last tab shown stays the shown machine until it is forgotten.
  EXPECT_EQ(app->config.load().shown, "C");
  forget_machine_tab(app, "user@host");
  forget_machine_tab(app, "C");
  config = app->config.load();
  EXPECT_EQ(config.machines, (std::vector<std::string>{"A", "B"}));
  // Forgetting the shown machine clears shown.
  EXPECT_FALSE(config.shown);
  // The strip lists the remembered machines, dimmed, behind the add button.
  int entries = 0;
  for (auto* child = gtk_widget_get_first_child(app->tab_box); child; child = gtk_widget_get_next_sibling(child)) {
    ++entries;
  }
  // The two machines still remembered, A and B, give two entries in the strip.
  EXPECT_EQ(entries, 2);
  EXPECT_TRUE(gtk_widget_get_visible(app->tab_scroller));
}

TEST_F(WindowTest, AnSshMachineIsRememberedOnItsFirstConnection) {
  // The fake server waits for Hello, then sends HelloAck and StreamConfig, so the tab connects
  // through the fake ssh.
  install_fake_ssh("wait Hello\nhello-ack\nstream-config\n");
  Cli cli;
  cli.host = "user@host";
  auto app = open_window(cli);
  auto tab = app->tabs.at(0);
  // Nothing is remembered before the first successful connection.
  EXPECT_EQ(app->config.load().machines, std::vector<std::string>{});
  ASSERT_TRUE(spin_until([&] { return tab->connected; }));
  auto config = app->config.load();
  EXPECT_EQ(config.machines, std::vector<std::string>{"user@host"});
  EXPECT_EQ(config.open, std::vector<std::string>{"user@host"});
  EXPECT_EQ(config.shown, "user@host");
  std::ifstream record(ssh_record());
  std::string probe, run;
  // The fake ssh records one line per run: first the -G probe, then the command that starts
  // ovrin-server over standard input and output.
  std::getline(record, probe);
  std::getline(record, run);
  EXPECT_EQ(probe, "-G -- user@host");
  EXPECT_TRUE(run.ends_with("-- user@host ovrin-server --stdio --output auto")) << run;

  close_tab(app, "user@host");  // Disconnect
  config = app->config.load();
  EXPECT_EQ(config.machines, std::vector<std::string>{"user@host"});
  EXPECT_TRUE(config.open.empty());
  forget_machine_tab(app, "user@host");
  EXPECT_TRUE(app->config.load().machines.empty());
}

TEST_F(WindowTest, PaddedNamesOpenOneTrimmedTab) {
  install_fake_ssh();
  // Padded names and their trimmed forms are the same machine, both in the file and on the command
  // line.
  write_config("machines = [\"C\", \" C \"]\nopen = [\" C \", \"C\"]\n");
  Cli cli;
  cli.host = "C ";
  auto app = open_window(cli);
  ASSERT_EQ(app->tabs.size(), 1u);
  EXPECT_EQ(app->tabs[0]->name, "C");
  // The ssh destination is trimmed as well as the tab's name.
  EXPECT_EQ(std::get<transport::SshTarget>(app->tabs[0]->target).destination, "C");
}

TEST_F(WindowTest, StatisticsTextShowsBothSizesWhenTheyDiffer) {
  Tab tab("m", net::TcpAddress{"m"});
  tab.fps_cap = 60;
  tab.stream_width = tab.view_width = 1920;
  tab.stream_height = tab.view_height = 1080;
  const net::UiEvent::Stats stats{"CPU→CPU", 59.6F, 12.345F, 3.04F};
  // 59.6 fps rounds to 60, 12.345 Mbit/s to 12.3 and 3.04 ms to 3.0; equal stream and view sizes
  // are shown once.
  EXPECT_EQ(stats_text(stats, tab), "CPU→CPU  60 fps  12.3 Mbit/s  decode 3.0 ms  1920x1080 @60");
  tab.view_width = 960;
  tab.view_height = 540;
  EXPECT_EQ(stats_text(stats, tab), "CPU→CPU  60 fps  12.3 Mbit/s  decode 3.0 ms  1920x1080 → 960x540 @60");
}

TEST_F(WindowTest, HintStaysItsFullTimeAfterANewerOne) {
  auto app = open_window();
  // What the hint shows when each hint's time is up: a timer of the same length started
  // just after the hint fires just after the hint's own, whatever the main loop's pace.
  auto shown_at_end = std::make_shared<std::vector<std::string>>();
  // Checks the label 2500 ms after each hint, which matches a hint's full time.
  const auto look_at_the_end = [&] {
    after(2500, [shown_at_end, label = app->hint_label] {
      shown_at_end->push_back(gtk_widget_get_visible(label) ? label_text(label) : "(hidden)");
    });
  };
  show_hint(app, "first");
  look_at_the_end();
  spin_for(1000ms);
  show_hint(app, "second");
  look_at_the_end();
  ASSERT_TRUE(spin_until([&] { return shown_at_end->size() == 2; }));
  // The first hint's timer ends while the second hint is up and must leave it shown; the second
  // hint's own timer then hides the label.
  EXPECT_EQ(*shown_at_end, (std::vector<std::string>{"second", "(hidden)"}));

  EXPECT_EQ(key_display_name(GDK_KEY_Escape), "Esc");
  EXPECT_EQ(key_display_name(GDK_KEY_q), "q");
}

TEST_F(WindowTest, AddressBarOpensTabsAndEscapeCollapsesIt) {
  install_fake_ssh();
  auto app = open_window();
  gtk_editable_set_text(GTK_EDITABLE(app->address_entry), "   ");
  // Blank input opens nothing.
  connect_from_address_bar(app);
  EXPECT_TRUE(app->tabs.empty());
  gtk_editable_set_text(GTK_EDITABLE(app->address_entry), "  me@box ");
  connect_from_address_bar(app);
  ASSERT_EQ(app->tabs.size(), 1u);
  EXPECT_EQ(app->tabs[0]->name, "me@box");
  EXPECT_EQ(title(*app), "me@box — Ovrin");
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(app->address_entry)), "");
  EXPECT_FALSE(revealed(app->address_revealer));
  EXPECT_TRUE(gtk_widget_get_visible(app->add_button));

  g_signal_emit_by_name(app->add_button, "clicked");
  EXPECT_TRUE(revealed(app->address_revealer));
  gtk_editable_set_text(GTK_EDITABLE(app->address_entry), "me@box");
  connect_from_address_bar(app);  // an open machine is shown, not opened twice
  EXPECT_EQ(app->tabs.size(), 1u);
  g_signal_emit_by_name(app->add_button, "clicked");
  // Cancelling collapses the bar that the add button revealed.
  cancel_address_entry(app);
  EXPECT_FALSE(revealed(app->address_revealer));
}

TEST_F(WindowTest, HostAndIncompatibleEndsStopTheTab) {
  Cli cli;
  cli.connect = {"127.0.0.1:1"};
  auto app = open_window(cli);
  auto tab = app->tabs[0];
  // Let the real attempt end first, then play the ends of the next one by hand.
  ASSERT_TRUE(spin_until([&] { return tab->reconnect_attempt == 1; }));
  // Events carry the generation of the attempt they belong to, and this is the current one.
  const auto generation = tab->generation;
  handle_tab_event(net::UiEvent::EndedByHost{"bye"}, tab, app, generation);
  EXPECT_EQ(label_text(app->status_label), "Disconnected by the host. Click the tab to reconnect.");
  EXPECT_TRUE(tab->stopped);
  // An end by the host is not an error, so no last error is kept.
  EXPECT_FALSE(tab->last_error);
  EXPECT_NE(log_so_far().find("info ovrin: session ended by the host machine=127.0.0.1:1 message=bye"),
            std::string::npos);

  // Showing a stopped tab starts a new attempt.
  open_or_show_machine(app, tab->name);
  EXPECT_FALSE(tab->stopped);
  EXPECT_EQ(tab->status, "Connecting…");
  handle_tab_event(net::UiEvent::Incompatible{"Server version is too old"}, tab, app, tab->generation);
  EXPECT_EQ(tab->status, "Server version is too old");
  EXPECT_TRUE(tab->stopped);
  open_or_show_machine(app, tab->name);
  // The incompatible reason was kept as the last error, so the new attempt's status shows it above
  // "Connecting…".
  EXPECT_EQ(tab->status, "Error: Server version is too old\nConnecting…");
}

}  // namespace
}  // namespace ovrin::ui::testing
