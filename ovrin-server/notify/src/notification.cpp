/*
 * Builds the notification for one progress report by visiting its state variant. A running paste
 * gets a notification that never expires, with a Cancel action and a percent hint when the percent
 * is known. Done, cancelled and failed reports get a summary with the service's default timeout,
 * and failures are marked critical.
 */
#include "notification.hpp"

#include <variant>

#include <fmt/format.h>

namespace ovrin::server::notify {

namespace state = clipboard::transfer_state;

namespace {

Notification for_state(const clipboard::TransferProgress& report, const state::Running&) {
  Notification n;
  n.summary = fmt::format("Pasting {}", report.label);
  n.body = clipboard::format_transfer_progress(report);
  // The key "cancel" is the one the notifier's ActionInvoked handler looks for; "Cancel" is the
  // label shown.
  n.actions = {"cancel", "Cancel"};
  if (auto percent = clipboard::transfer_percent(report)) n.value_hint = static_cast<std::int32_t>(*percent);
  n.expire_timeout_ms = 0;
  return n;
}

Notification for_state(const clipboard::TransferProgress& report, const state::Done&) {
  Notification n;
  n.summary = fmt::format("Pasted {}", report.label);
  n.body = clipboard::format_size(report.done);
  return n;
}

Notification for_state(const clipboard::TransferProgress& report, const state::Cancelled&) {
  Notification n;
  n.summary = fmt::format("Paste of {} cancelled", report.label);
  return n;
}

Notification for_state(const clipboard::TransferProgress& report, const state::Failed& failed) {
  Notification n;
  n.summary = fmt::format("Paste of {} failed", report.label);
  n.body = failed.error.text();
  n.urgency_hint = 2;
  return n;
}

}  // namespace

Notification notification_for(const clipboard::TransferProgress& report, bool escape_body) {
  Notification n = std::visit([&](const auto& s) { return for_state(report, s); }, report.state);
  // Only the body is escaped; the summary is sent as built.
  if (escape_body) n.body = escape_markup(n.body);
  return n;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // For example, "a<b&c" becomes "a&lt;b&amp;c".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ovrin::server::notify
