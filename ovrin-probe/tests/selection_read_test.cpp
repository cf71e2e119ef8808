#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "compositor_checks.hpp"

namespace ovrin::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

void write_all(int fd, std::size_t count) {
  const std::string block(65536, 'x');
  while (count > 0) {
    const std::size_t n = std::min(count, block.size());
    ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
    count -= n;
  }
}

TEST(SelectionRead, ReadsToTheEnd) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.fds[1], "hello", 5), 5);
  pipe.close_write();
  auto text = read_selection_text(pipe.fds[0], Clock::now() + 60s);
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, "hello");
}

TEST(SelectionRead, AnOwnerThatNeverClosesEndsAtTheDeadline) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.fds[1], "abc", 3), 3);
  auto text = read_selection_text(pipe.fds[0], Clock::now() + 50ms);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full_text(), "the selection did not end before the check's time was up");
}

TEST(SelectionRead, TheLimitIsExactlyThirtyTwoMebibytes) {
  for (const std::size_t size : {kMaxSelectionBytes, kMaxSelectionBytes + 1}) {
    Pipe pipe;
    std::thread writer([&] {
      write_all(pipe.fds[1], size);
      pipe.close_write();
    });
    auto text = read_selection_text(pipe.fds[0], Clock::now() + 600s);
    writer.join();
    if (size == kMaxSelectionBytes) {
      ASSERT_TRUE(text) << text.error().full_text();
      EXPECT_EQ(text->size(), size);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().full_text(), "the selection is larger than 33554432 bytes");
    }
  }
}

}  // namespace
}  // namespace ovrin::probe
