#pragma once
// The transfers panel: one row per running paste from a server, over the remote
// picture, with its label, a progress bar and a cancel button. Rows are keyed by the
// window's session number and the session's progress id, so the ids of different
// sessions never collide. Everything runs on the GTK main thread.

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <ovrin-clipboard/progress_report.hpp>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

struct TransferRow {
  GtkWidget* row_box = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* bar = nullptr;
};

using TransferKey = std::pair<std::uint64_t, std::uint32_t>;  // session number, progress id

struct TransfersPanel {
  GtkWidget* box = nullptr;  // owned by the overlay it is added to
  std::map<TransferKey, std::shared_ptr<TransferRow>> rows;
  std::set<TransferKey> dismissed;  // rows the user cancelled
};

using TransfersPanelPtr = std::shared_ptr<TransfersPanel>;

[[nodiscard]] TransfersPanelPtr new_transfers_panel();

// One progress report of `tab`'s session `session`.
void show_transfer_report(const TransfersPanelPtr& panel, const TabPtr& tab, std::uint64_t session,
                          std::uint32_t id, const clipboard::TransferProgress& report);

// Removes every row of session `session` and forgets its cancelled rows.
void clear_tab_transfer_rows(TransfersPanel& panel, std::uint64_t session);

}  // namespace ovrin::ui
