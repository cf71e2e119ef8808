// The capture thread's command handling where no compositor is needed.

#include <gtest/gtest.h>

#include <vector>

#include "thread_state.hpp"

namespace hypr::capture::thread {
namespace {

TEST(CaptureThread, FallBackToShmInDmabufModeEndsTheThread) {
  std::vector<CaptureEvent> events;
  CaptureConfig config;
  config.mode = CaptureMode::Dmabuf;
  State state(config, [&](CaptureEvent e) { events.push_back(std::move(e)); }, [](Cmd) { return true; });
  handle_command(state, FallBackToShm{});
  EXPECT_TRUE(state.exit);
  ASSERT_EQ(events.size(), 1u);
  auto* error = std::get_if<CaptureEvent::Error>(&events[0].value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.kind, ErrorKind::Refused);
  EXPECT_EQ(error->text(), "--capture dmabuf forbids CPU capture fallback");
}

TEST(CaptureThread, StopAndStaleReleasesNeedNoCompositor) {
  std::vector<CaptureEvent> events;
  State state(CaptureConfig{}, [&](CaptureEvent e) { events.push_back(std::move(e)); }, [](Cmd) { return true; });
  handle_command(state, Release{3, 99});
  handle_command(state, Frame{});  // no ring yet: the request waits
  EXPECT_TRUE(state.book.wanted());
  EXPECT_FALSE(state.exit);
  handle_command(state, Stop{});
  EXPECT_TRUE(state.exit);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace hypr::capture::thread
