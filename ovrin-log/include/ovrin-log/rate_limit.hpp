#pragma once
// Keeps an event that a peer can repeat at will from flooding the log: the first few
// occurrences are logged, then at most one a second, and a line logged after some were
// held back says how many with the field `suppressed`.
//
//   member of the session:  ovrin::log::RateLimit decode_errors_;
//   where it happens:       decode_errors_.warn(log_net, "decode error; requesting keyframe", kv("error", e));
//
// One RateLimit stands for one kind of event of one owner (a session, a transfer engine),
// so a new peer starts with a clean slate. It is used on its owner's thread only.

#include <chrono>
#include <cstdint>

#include "ovrin-log/log.hpp"

namespace ovrin::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kBurst = 5;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // Whether one occurrence is logged, and how many were held back since the last one that was.
  struct Verdict {
    bool log = false;
    std::uint64_t suppressed = 0;
  };

  RateLimit() = default;
  RateLimit(std::uint32_t burst, Clock::duration interval) : burst_left_(burst), interval_(interval) {}

  [[nodiscard]] Verdict admit(Clock::time_point now = Clock::now());

  // Logs unless this occurrence is held back; an occurrence the filter hides is not counted.
  template <class... T>
  void log(const Target& target, Level level, std::string_view message, const Field<T>&... fields) {
    if (!target.enabled(level)) return;
    const Verdict verdict = admit();
    if (!verdict.log) return;
    if (verdict.suppressed == 0) {
      target.log(level, message, fields...);
    } else {
      target.log(level, message, fields..., kv("suppressed", verdict.suppressed));
    }
  }

  template <class... T>
  void warn(const Target& target, std::string_view message, const Field<T>&... fields) {
    log(target, Level::Warn, message, fields...);
  }

 private:
  std::uint32_t burst_left_ = kBurst;
  Clock::duration interval_ = kInterval;
  Clock::time_point next_{};
  std::uint64_t held_ = 0;
};

}  // namespace ovrin::log
