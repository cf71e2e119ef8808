#include "notify_state.hpp"

#include <variant>

namespace ovrin::server::notify {

namespace {

bool is_running(const clipboard::TransferState& state) {
  return std::holds_alternative<clipboard::transfer_state::Running>(state);
}

}  // namespace

std::optional<std::uint32_t> NotifyState::replaces_id(std::uint32_t progress, const clipboard::TransferState& state) {
  std::lock_guard lock(mutex_);
  if (closed_.contains(progress)) {
    // A final report is the paste's last word, so its mark goes with it.
    if (!is_running(state)) closed_.erase(progress);
    if (std::holds_alternative<clipboard::transfer_state::Failed>(state)) return 0;
    return std::nullopt;
  }
  const auto it = by_progress_.find(progress);
  return it == by_progress_.end() ? 0 : it->second;
}

void NotifyState::shown(std::uint32_t progress, std::uint32_t notification, const clipboard::TransferState& state) {
  std::lock_guard lock(mutex_);
  const auto it = by_progress_.find(progress);
  // A service may answer a replacement with a new id; the old one then shows nothing.
  if (it != by_progress_.end()) by_notification_.erase(it->second);
  if (is_running(state)) {
    by_progress_[progress] = notification;
    by_notification_[notification] = progress;
  } else if (it != by_progress_.end()) {
    by_progress_.erase(it);
  }
}

std::optional<std::uint32_t> NotifyState::progress_of(std::uint32_t notification) {
  std::lock_guard lock(mutex_);
  const auto it = by_notification_.find(notification);
  if (it == by_notification_.end()) return std::nullopt;
  return it->second;
}

void NotifyState::forget_notification(std::uint32_t notification) {
  std::lock_guard lock(mutex_);
  const auto it = by_notification_.find(notification);
  if (it == by_notification_.end()) return;
  const std::uint32_t progress = it->second;
  by_notification_.erase(it);
  by_progress_.erase(progress);
  closed_.insert(progress);
}

}  // namespace ovrin::server::notify
