// The transfers panel on a real display: rows appear, fill, fail and go as the reports
// say, and the cancel button reaches the tab's session.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "transfers_panel.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;
using clipboard::TransferProgress;
namespace state = clipboard::transfer_state;

// Builds a report for a "text" transfer with the given state and bytes done. An absent total
// leaves the size unknown, as in the cancel test where only the bytes done are given.
TransferProgress report(clipboard::TransferState s, std::uint64_t done = 0,
                        std::optional<std::uint64_t> total = std::nullopt) {
  return TransferProgress{total, "text", std::move(s), done, 0.0};
}

// Gives a tab a command channel whose receiving end the test keeps, so commands the panel sends
// for the tab, such as CancelTransfer, can be read back with try_recv. transfer_tab_id 1 matches
// the session id the tests report under.
struct PanelTab {
  PanelTab() {
    auto channels = net::make_tab_channels();
    commands = std::move(channels.commands.receiver);
    tab->commands = std::move(channels.commands.sender);
    tab->transfer_tab_id = 1;
  }
  TabPtr tab = std::make_shared<Tab>("one", net::TcpAddress{"127.0.0.1:1"});
  // Starts empty; the constructor moves the real receiver in.
  net::CommandReceiver commands{nullptr};
};

// Relies on the cancel button being the last child of the row's box.
GtkWidget* cancel_button(const TransferRow& row) { return gtk_widget_get_last_child(row.row_box); }

int child_count(GtkWidget* box) {
  int n = 0;
  for (auto* c = gtk_widget_get_first_child(box); c != nullptr; c = gtk_widget_get_next_sibling(c)) ++n;
  return n;
}

class TransfersPanelTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    panel = new_transfers_panel();
    // No window holds this panel's box, so ref_sink takes the floating reference. TearDown drops
    // it before the panel itself goes.
    g_object_ref_sink(panel->box);
  }
  void TearDown() override {
    g_object_unref(panel->box);
    panel.reset();
    WindowTest::TearDown();
  }
  TransfersPanelPtr panel;
};

TEST_F(TransfersPanelTest, ARunningPasteFillsItsBarAndGoesWhenDone) {
  PanelTab one;
  EXPECT_FALSE(gtk_widget_get_visible(panel->box));
  // Arguments after the tab are the session id and the transfer id. 5 << 20 bytes done of 10 << 20
  // gives a fraction of 0.5 and a label in MiB with one decimal.
  show_transfer_report(panel, one.tab, 1, 1, report(state::Running{}, 5 << 20, 10 << 20));
  ASSERT_EQ(panel->rows.size(), 1U);
  const auto& row = *panel->rows.begin()->second;
  EXPECT_TRUE(gtk_widget_get_visible(panel->box));
  EXPECT_EQ(label_text(row.label), "Pasting text: 5.0 MiB of 10.0 MiB");
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(row.bar)), 0.5);
  // A Done report removes the row, and with no rows left the panel hides.
  show_transfer_report(panel, one.tab, 1, 1, report(state::Done{}));
  EXPECT_TRUE(panel->rows.empty());
  EXPECT_EQ(child_count(panel->box), 0);
  EXPECT_FALSE(gtk_widget_get_visible(panel->box));
}

TEST_F(TransfersPanelTest, CancelRemovesTheRowAtOnceAndKeepsItAway) {
  PanelTab one;
  show_transfer_report(panel, one.tab, 1, 3, report(state::Running{}, 100));
  ASSERT_EQ(panel->rows.size(), 1U);
  // Clicking cancel removes the row at once, without waiting for a report, and queues
  // CancelTransfer with the transfer's id 3.
  g_signal_emit_by_name(cancel_button(*panel->rows.begin()->second), "clicked");
  EXPECT_TRUE(panel->rows.empty());
  EXPECT_FALSE(gtk_widget_get_visible(panel->box));
  auto command = one.commands.try_recv();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<net::UiCommand::CancelTransfer>(*command));
  EXPECT_EQ(std::get<net::UiCommand::CancelTransfer>(*command).id, 3U);

  // A report already in flight for the cancelled transfer must not bring the row back. The final
  // Cancelled report leaves nothing in dismissed, so the key is no longer held once the transfer
  // ends.
  show_transfer_report(panel, one.tab, 1, 3, report(state::Running{}, 200));  // already queued
  EXPECT_TRUE(panel->rows.empty());
  show_transfer_report(panel, one.tab, 1, 3, report(state::Cancelled{}));
  EXPECT_TRUE(panel->dismissed.empty());

  // A row of a session the tab no longer runs only goes.
  show_transfer_report(panel, one.tab, 1, 4, report(state::Running{}, 100));
  // The tab now runs session 2, so cancelling this session-1 row only removes it and sends no
  // command.
  one.tab->transfer_tab_id = 2;
  g_signal_emit_by_name(cancel_button(*panel->rows.begin()->second), "clicked");
  EXPECT_TRUE(panel->rows.empty());
  EXPECT_FALSE(one.commands.try_recv());
}

TEST_F(TransfersPanelTest, ClearingASessionRemovesOnlyItsRows) {
  PanelTab one;
  show_transfer_report(panel, one.tab, 1, 1, report(state::Running{}, 1));
  // The same transfer id under two sessions makes two rows; the key holds the session first, so
  // the row left after clearing session 1 is {2, 1}.
  show_transfer_report(panel, one.tab, 2, 1, report(state::Running{}, 1));
  EXPECT_EQ(child_count(panel->box), 2);
  clear_tab_transfer_rows(*panel, 1);
  EXPECT_EQ(panel->rows.size(), 1U);
  EXPECT_EQ(panel->rows.begin()->first, (TransferKey{2, 1}));
  EXPECT_EQ(child_count(panel->box), 1);
  EXPECT_TRUE(gtk_widget_get_visible(panel->box));
  clear_tab_transfer_rows(*panel, 2);
  EXPECT_FALSE(gtk_widget_get_visible(panel->box));
}

TEST_F(TransfersPanelTest, AFailureShowsForSixSecondsWithoutTouchingALaterRow) {
  PanelTab one;
  show_transfer_report(panel, one.tab, 1, 1, report(state::Running{}, 1));
  // Two failures of one transfer keep a single row. The later error's text replaces the earlier
  // one, and the bar is hidden.
  show_transfer_report(panel, one.tab, 1, 1, report(state::Failed{clipboard::TransferError::peer_gone()}));
  show_transfer_report(panel, one.tab, 1, 1, report(state::Failed{clipboard::TransferError::stalled()}));
  ASSERT_EQ(panel->rows.size(), 1U);
  EXPECT_EQ(child_count(panel->box), 1) << "a second failure made a second row";
  const auto failed = panel->rows.begin()->second;
  EXPECT_EQ(label_text(failed->label), "Paste of text failed: no progress for 30 s");
  EXPECT_FALSE(gtk_widget_get_visible(failed->bar));
  // The failed row goes by itself after about six seconds; the 10 s timeout leaves room for a slow
  // loop.
  EXPECT_TRUE(spin_until([&] { return panel->rows.empty(); }, 10s));
  EXPECT_FALSE(gtk_widget_get_visible(panel->box));

  // A failed row cleared with its session; a new session's row under the same key
  // outlives the old row's timer, and clearing it later is clean.
  show_transfer_report(panel, one.tab, 1, 2, report(state::Failed{clipboard::TransferError::peer_gone()}));
  // Clearing drops the failed row while its timer is still pending. Spinning past 6 s then shows
  // that the timer leaves the new row under the same key alone.
  clear_tab_transfer_rows(*panel, 1);
  show_transfer_report(panel, one.tab, 1, 2, report(state::Running{}, 1));
  spin_for(6500ms);
  EXPECT_EQ(panel->rows.size(), 1U);
  EXPECT_EQ(child_count(panel->box), 1);
  clear_tab_transfer_rows(*panel, 1);
  EXPECT_EQ(child_count(panel->box), 0);
}

}  // namespace
}  // namespace ovrin::ui::testing
