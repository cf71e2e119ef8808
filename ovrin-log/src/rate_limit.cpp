/*
 * Uses up the burst first, then lets through one occurrence per interval and reports how many were
 * held back.
 */
#include "ovrin-log/rate_limit.hpp"

namespace ovrin::log {

RateLimit::Verdict RateLimit::admit(Clock::time_point now) {
  if (burst_left_ > 0) {
    --burst_left_;
  } else if (now < next_) {
    ++held_;
    return {};
  }
  next_ = now + interval_;
  const Verdict verdict{true, held_};
  held_ = 0;
  return verdict;
}

}  // namespace ovrin::log
