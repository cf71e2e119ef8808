#pragma once
// Which notification shows which paste, shared by the notifier loop and its two signal
// handlers. Every operation locks for its own duration only; none is held across a
// D-Bus call.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <ovrin-clipboard/progress_report.hpp>

namespace ovrin::server::notify {

class NotifyState {
 public:
  // The id the next notification of paste `progress` replaces (0 for a new one), or
  // nothing when the desktop closed that paste's notification and the report is not a
  // failure: such a paste shows nothing more, except a failure as a new notification.
  [[nodiscard]] std::optional<std::uint32_t> replaces_id(std::uint32_t progress, const clipboard::TransferState& state);

  // Records that `notification` now shows paste `progress` in `state`: a running paste's
  // notification is tracked; a closing notice ends the tracking.
  void shown(std::uint32_t progress, std::uint32_t notification, const clipboard::TransferState& state);

  // The paste a tracked notification shows.
  [[nodiscard]] std::optional<std::uint32_t> progress_of(std::uint32_t notification);

  // The desktop closed `notification`: its paste moves to the closed ones.
  void forget_notification(std::uint32_t notification);

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint32_t> closed_;
  std::unordered_map<std::uint32_t, std::uint32_t> by_progress_;
  std::unordered_map<std::uint32_t, std::uint32_t> by_notification_;
};

}  // namespace ovrin::server::notify
