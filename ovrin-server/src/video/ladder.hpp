#pragma once
// The quality ladder: seven levels of frame-rate cap, scale and chroma, chosen so that
// the measured delivery rate still gives every pixel 0.03 bits per frame.
//
// Session state, touched only on the session's thread. After every FrameAck (after the
// rate step of rate.hpp) the session calls
//   auto step = ladder.update(now, ladder_inputs(tracker, controller, now, ...));
// and, when a step comes back, logs "ladder step", reconfigures the stream for
// step->level (stream_plan.hpp) and then either
//   ladder.commit(*step)   the new encoder was accepted: the level is in force, announce
//                          the stream (StreamConfig with fps_cap of the new level);
//   ladder.refuse(*step, now)   the encoder refused the new stream: the old level stays,
//                          matching the stream the client was told about.
// Exactly one of the two must follow each step, before the next update().

#include <array>
#include <cstdint>
#include <optional>

#include "numeric.hpp"

namespace ovrin::server {

class DeliveryTracker;
class RateController;

struct LadderLevel {
  std::uint32_t fps_cap;  // 4294967295 = no cap (60 in effect)
  float scale;            // applied to the view size to get the encoded size
  bool full_chroma;       // false: a Dual420 session streams Single420 when it may
};

inline constexpr std::array<LadderLevel, 7> QUALITY_LADDER{{
    {4294967295u, 1.0F, true},
    {30, 1.0F, true},
    {15, 1.0F, true},
    {15, 1.0F, false},
    {10, 1.0F, false},
    {10, 0.5F, false},
    {5, 0.5F, false},
}};

inline constexpr std::uint32_t kMaxFrameRate = 60;

// min(the level's frame-rate cap, 60): what StreamConfig's fps_cap carries.
[[nodiscard]] std::uint32_t level_fps_cap(std::uint32_t level) noexcept;

// The best level (0 best .. 6) at which `rate` bits per second, less a 15 % margin, gives
// every pixel 0.03 x `factor` bits per frame. `dual`: the session streams Dual420;
// `single_ok`: the client accepts Single420.
[[nodiscard]] std::uint32_t choose_ladder_level(std::uint64_t pixels, bool dual, bool single_ok,
                                                std::uint32_t fps_max, double rate,
                                                double factor) noexcept;

// What one ladder step reads of the session.
struct LadderInputs {
  std::uint64_t pixels = 0;   // view width x view height of the current stream
  bool dual = false;          // the session's chroma is Dual420
  bool single_ok = false;     // the client lists Single420
  std::uint32_t fps_max = kMaxFrameRate;
  bool fast = false;          // the rate controller is in slow start
  bool urgent = false;        // a congestion cut within the last 2 s
  std::optional<double> rate; // max_delivery_rate; none without rate samples
  bool mean_known = false;    // mean_recent_rate exists
};

[[nodiscard]] LadderInputs ladder_inputs(const DeliveryTracker& tracker,
                                         const RateController& controller, TimePoint now,
                                         std::uint64_t view_pixels, bool dual, bool single_ok);

// A proposed level change, returned by update(); in force only after commit().
struct LadderStep {
  std::uint32_t from = 0;
  std::uint32_t level = 0;
  TimePoint at{};
  bool steady_up = false;    // a step up in steady state (sets last_up on commit)
  bool doubles_hold = false; // a step down soon after a step up: the ladder is flapping
};

class QualityLadder {
 public:
  static constexpr std::uint32_t kStartLevel = 1;
  static constexpr Duration kStartHold = std::chrono::seconds(4);
  static constexpr Duration kMaxHold = std::chrono::seconds(300);
  static constexpr Duration kDownDelay = std::chrono::seconds(2);

  // The ladder step. Returns a proposal when the level should change; the level itself
  // does not move until commit().
  [[nodiscard]] std::optional<LadderStep> update(TimePoint now, const LadderInputs& in);

  // The stream for step.level is running: make the level current.
  void commit(const LadderStep& step);
  // The encoder refused the stream for step.level: keep the current level. The same
  // level is not proposed again until `hold` has passed, so a refusing encoder is not
  // asked again on every acknowledgement.
  void refuse(const LadderStep& step, TimePoint now);

  [[nodiscard]] std::uint32_t level() const { return level_; }
  [[nodiscard]] const LadderLevel& current() const { return QUALITY_LADDER[level_]; }
  [[nodiscard]] Duration hold() const { return hold_; }
  [[nodiscard]] std::optional<TimePoint> down_since() const { return down_since_; }
  [[nodiscard]] std::optional<TimePoint> last_change() const { return last_change_; }
  [[nodiscard]] std::optional<TimePoint> last_up() const { return last_up_; }

 private:
  [[nodiscard]] std::optional<LadderStep> propose(TimePoint now, std::uint32_t level,
                                                  bool steady_up, bool doubles_hold) const;

  std::uint32_t level_ = kStartLevel;
  Duration hold_ = kStartHold;
  std::optional<TimePoint> down_since_;
  std::optional<TimePoint> last_change_;
  std::optional<TimePoint> last_up_;
  std::optional<std::uint32_t> refused_level_;
  std::optional<TimePoint> refused_at_;
};

}  // namespace ovrin::server
