/*
 * Keeps the transfers panel's rows in step with progress reports. show_transfer_report branches on
 * the report's state: a running or failed transfer gets a row through find_or_make_row, and any
 * other state drops the row. Rows live in the panel's map under (session, id). The dismissed set
 * holds keys the user cancelled, so later Running reports stay hidden and a later Failed report
 * only clears the row. A failed row stays for kFailedRowMs and is then removed by a timeout,
 * unless the map has received a different row for that key. The panel box is visible only while
 * the map holds a row.
 */
#include "transfers_panel.hpp"

#include <fmt/format.h>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

namespace {

// How long a failure message stays before expire_failed_row removes it.
constexpr guint kFailedRowMs = 6000;

// Hiding the empty box keeps the panel from taking room over the picture.
void update_visibility(const TransfersPanel& panel) { gtk_widget_set_visible(panel.box, !panel.rows.empty()); }

// Resetting the TransferRow nulls its widget pointers, so a second call on the same row removes
// nothing and only refreshes visibility. Callers erase the map entry first, so update_visibility
// already sees the map without it.
void remove_transfer_row(TransfersPanel& panel, const std::shared_ptr<TransferRow>& row) {
  if (row && row->row_box) {
    gtk_box_remove(GTK_BOX(panel.box), row->row_box);
    *row = TransferRow{};
  }
  update_visibility(panel);
}

// Removes the row under `key`, if any.
void drop_row(TransfersPanel& panel, const TransferKey& key) {
  auto found = panel.rows.find(key);
  if (found == panel.rows.end()) return;
  // The row is moved out before the erase, so it survives for remove_transfer_row and the map no
  // longer counts it when visibility is checked.
  auto row = std::move(found->second);
  panel.rows.erase(found);
  remove_transfer_row(panel, row);
}

// The cancel command goes out only if the tab still exists, still carries this session number and
// has a command channel. The result of send is ignored. The key is marked dismissed in every case,
// so reports still arriving for it cannot recreate the row.
void on_cancel_clicked(const std::weak_ptr<TransfersPanel>& weak_panel, const std::weak_ptr<Tab>& weak_tab,
                       const TransferKey& key) {
  if (auto tab = weak_tab.lock(); tab && tab->transfer_tab_id == key.first && tab->commands) {
    (void)tab->commands->send(net::UiCommand::CancelTransfer{key.second});
  }
  auto panel = weak_panel.lock();
  if (!panel) return;
  panel->dismissed.insert(key);
  drop_row(*panel, key);
}

// Builds a label over a progress bar, with a cancel button beside them, appends the row to the
// panel box and shows the box.
std::shared_ptr<TransferRow> new_transfer_row(const TransfersPanelPtr& panel, const TabPtr& tab,
                                              const TransferKey& key) {
  auto row = std::make_shared<TransferRow>();
  row->row_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_add_css_class(row->row_box, "transfer");
  auto* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(text, TRUE);
  row->label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(row->label), 0.0F);
  gtk_widget_set_halign(row->label, GTK_ALIGN_START);
  gtk_label_set_ellipsize(GTK_LABEL(row->label), PANGO_ELLIPSIZE_MIDDLE);
  row->bar = gtk_progress_bar_new();
  gtk_box_append(GTK_BOX(text), row->label);
  gtk_box_append(GTK_BOX(text), row->bar);
  auto* cancel = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_tooltip_text(cancel, "Cancel");
  gtk_widget_set_valign(cancel, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(row->row_box), text);
  gtk_box_append(GTK_BOX(row->row_box), cancel);

  // Click holds weak references, so the button's handler keeps neither the panel nor the tab
  // alive. The destroy notify frees it along with the handler.
  struct Click {
    std::weak_ptr<TransfersPanel> panel;
    std::weak_ptr<Tab> tab;
    TransferKey key;
  };
  g_signal_connect_data(
      cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        const auto* click = static_cast<const Click*>(data);
        on_cancel_clicked(click->panel, click->tab, click->key);
      }),
      new Click{panel, tab, key}, +[](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
      static_cast<GConnectFlags>(0));

  gtk_box_append(GTK_BOX(panel->box), row->row_box);
  gtk_widget_set_visible(panel->box, TRUE);
  return row;
}

std::shared_ptr<TransferRow> find_or_make_row(const TransfersPanelPtr& panel, const TabPtr& tab,
                                              const TransferKey& key) {
  // operator[] inserts an empty pointer for a new key, which is then filled. An existing key
  // returns its row, so repeated reports update one row.
  auto& slot = panel->rows[key];
  if (!slot) slot = new_transfer_row(panel, tab, key);
  return slot;
}

// Six seconds after a failure: the row goes, unless something else already replaced it.
void expire_failed_row(const TransfersPanelPtr& panel, const TransferKey& key,
                       const std::shared_ptr<TransferRow>& row) {
  struct Expiry {
    TransfersPanelPtr panel;
    TransferKey key;
    std::shared_ptr<TransferRow> row;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFailedRowMs,
      +[](gpointer data) -> gboolean {
        auto* expiry = static_cast<Expiry*>(data);
        auto& panel_ref = *expiry->panel;
        // The key's cancel mark is cleared at expiry whether or not the row is dropped.
        panel_ref.dismissed.erase(expiry->key);
        auto found = panel_ref.rows.find(expiry->key);
        // Comparing pointers leaves alone a row that was made under the same key after this one
        // was removed.
        if (found != panel_ref.rows.end() && found->second == expiry->row) drop_row(panel_ref, expiry->key);
        return G_SOURCE_REMOVE;
      },
      new Expiry{panel, key, row}, +[](gpointer data) { delete static_cast<Expiry*>(data); });
}

}  // namespace

TransfersPanelPtr new_transfers_panel() {
  auto panel = std::make_shared<TransfersPanel>();
  panel->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_halign(panel->box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(panel->box, GTK_ALIGN_END);
  gtk_widget_add_css_class(panel->box, "transfers");
  // The panel starts hidden until its first row.
  gtk_widget_set_visible(panel->box, FALSE);
  return panel;
}

void show_transfer_report(const TransfersPanelPtr& panel, const TabPtr& tab, std::uint64_t session,
                          std::uint32_t id, const clipboard::TransferProgress& report) {
  const TransferKey key{session, id};
  std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, clipboard::transfer_state::Running>) {
          // A cancelled transfer stays hidden while it keeps running.
          if (panel->dismissed.contains(key)) return;
          auto row = find_or_make_row(panel, tab, key);
          const auto text = fmt::format("Pasting {}: {}", report.label, clipboard::format_transfer_progress(report));
          gtk_label_set_text(GTK_LABEL(row->label), text.c_str());
          gtk_widget_set_visible(row->bar, TRUE);
          // A percent of 42 becomes a fraction of 0.42. Without a percent, the bar pulses instead.
          if (auto percent = clipboard::transfer_percent(report)) {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row->bar), static_cast<double>(*percent) / 100.0);
          } else {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(row->bar));
          }
        } else if constexpr (std::is_same_v<S, clipboard::transfer_state::Failed>) {
          // A failure for a key the user cancelled clears the mark and any row, and shows no
          // message.
          if (panel->dismissed.erase(key) != 0) {
            drop_row(*panel, key);
            return;
          }
          auto row = find_or_make_row(panel, tab, key);
          const auto text = fmt::format("Paste of {} failed: {}", report.label, state.error.text());
          gtk_label_set_text(GTK_LABEL(row->label), text.c_str());
          gtk_widget_set_visible(row->bar, FALSE);
          expire_failed_row(panel, key, row);
        } else {
          // Every other state ends the transfer, so the key's cancel mark and its row both go.
          panel->dismissed.erase(key);
          drop_row(*panel, key);
        }
      },
      report.state);
}

void clear_tab_transfer_rows(TransfersPanel& panel, std::uint64_t session) {
  std::erase_if(panel.dismissed, [&](const TransferKey& key) { return key.first == session; });
  std::vector<std::shared_ptr<TransferRow>> gone;
  // Rows are moved into gone while the map is edited, and their widgets are removed only after the
  // loop.
  for (auto it = panel.rows.begin(); it != panel.rows.end();) {
    if (it->first.first == session) {
      gone.push_back(std::move(it->second));
      it = panel.rows.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& row : gone) remove_transfer_row(panel, row);
  update_visibility(panel);
}

}  // namespace ovrin::ui
