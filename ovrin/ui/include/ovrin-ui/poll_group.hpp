#pragma once
// Repeating polls of one period that share a single main-loop timer: ten tabs polling
// their channels wake the main loop as often as one does. Each poll runs on every tick,
// in the order added, until it returns false; the timer exists only while a poll does.

#include <glib.h>

#include <functional>
#include <vector>

namespace ovrin::ui {

class PollGroup {
 public:
  explicit PollGroup(guint period_ms) : period_ms_(period_ms) {}
  PollGroup(const PollGroup&) = delete;
  PollGroup& operator=(const PollGroup&) = delete;
  ~PollGroup() {
    if (source_ != 0) g_source_remove(source_);
  }

  // A poll added during a tick first runs on the next one.
  void add(std::function<bool()> poll) {
    polls_.push_back(std::move(poll));
    if (source_ == 0) source_ = g_timeout_add(period_ms_, &PollGroup::tick, this);
  }
  [[nodiscard]] std::size_t size() const { return polls_.size(); }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<PollGroup*>(data);
    auto running = std::move(self->polls_);
    self->polls_.clear();
    std::vector<std::function<bool()>> kept;
    for (auto& poll : running) {
      if (poll()) kept.push_back(std::move(poll));
    }
    for (auto& added : self->polls_) kept.push_back(std::move(added));
    self->polls_ = std::move(kept);
    if (!self->polls_.empty()) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  guint period_ms_;
  guint source_ = 0;
  std::vector<std::function<bool()>> polls_;
};

}  // namespace ovrin::ui
