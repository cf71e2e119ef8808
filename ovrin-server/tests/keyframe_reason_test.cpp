// Why a keyframe was made: the reason a forced keyframe was forced for wins over a rate
// change, which wins over a refinement pass; the rest is the encoder's own choice.

#include <gtest/gtest.h>

#include <string>

#include "video/video_stream.hpp"

namespace ovrin::server {
namespace {

using R = KeyframeReason;

struct Case {
  bool forced;
  R forced_reason;
  bool rate_changed;
  bool refinement;
  const char* want;
};

TEST(KeyframeReason, ForcedThenRateChangeThenRefinementThenTheEncoder) {
  const Case cases[] = {
      {true, R::FirstFrame, false, false, "first frame"},
      {true, R::Requested, true, true, "requested"},    // a request answered by a refinement pass
      {true, R::NewStream, true, false, "new stream"},  // a rebuilt encoder also changes the rate
      {false, R::Requested, true, true, "rate change"},  // an old request's reason is not reused
      {false, R::FirstFrame, false, true, "refinement"},
      {false, R::FirstFrame, false, false, "encoder"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(keyframe_reason_text(keyframe_reason(c.forced, c.forced_reason, c.rate_changed, c.refinement)),
                 c.want)
        << c.want;
  }
}

}  // namespace
}  // namespace ovrin::server
