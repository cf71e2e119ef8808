#include <gtest/gtest.h>

#include "ovrin-ui/poll_group.hpp"

namespace ovrin::ui {
namespace {

void iterate_until(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) g_main_context_iteration(nullptr, TRUE);
}

TEST(PollGroup, RunsEachPollUntilItStopsThenDropsItsTimer) {
  PollGroup group(1);
  int a = 0, b = 0, added = 0;
  group.add([&] { return ++a < 3; });
  group.add([&] {
    if (++b == 1) group.add([&] { return ++added < 2; });  // runs from the next tick
    return b < 5;
  });
  iterate_until([&] { return group.size() == 0; });
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(group.size(), 0u);
  // The timer is gone: a new poll starts a new one.
  group.add([&] { return ++a < 4; });
  iterate_until([&] { return group.size() == 0; });
  EXPECT_EQ(a, 4);
}

}  // namespace
}  // namespace ovrin::ui
