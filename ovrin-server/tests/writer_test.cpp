// The writer task on a socket: the wait until it has written its queue out, which the
// session's endings use to tell the client why before they close.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "session/messages.hpp"
#include "session/writer_task.hpp"
#include "test_support.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;

// Far longer than a write to a socket that has room takes: reaching it means the wait
// missed the end of the last write.
constexpr auto kDrainLimit = 30s;

// Runs the loop until the drain's outcome is known.
std::optional<bool> drain(asio::io_context& io, const std::shared_ptr<WriterShared>& writer) {
  std::optional<std::optional<bool>> outcome;
  asio::co_spawn(io, drain_writer_within(writer, kDrainLimit), [&](std::exception_ptr error, std::optional<bool> got) {
    if (error) std::rethrow_exception(error);
    outcome = got;
  });
  while (!outcome && io.run_one() > 0) {
  }
  return outcome.value_or(std::nullopt);
}

TEST(WriterDrain, EndsAsSoonAsTheLastQueuedMessageIsWritten) {
  struct Case {
    const char* name;
    int written_before;  // messages written (their reports left untaken) before the drain
    int queued;          // messages still queued when the drain starts
  };
  const Case cases[] = {{"one queued", 0, 1}, {"several queued", 0, 3}, {"a report left untaken", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto link = transport::testing::make_drain(io, transport::testing::LinkKind::SocketPair);
    auto writer = std::make_shared<WriterShared>(io.get_executor());
    start_writer(writer, std::move(link.write));
    for (int i = 0; i < c.written_before; ++i) push_server_msg(*writer, proto::ServerMsg::Pong{1, 2});
    io.poll();
    for (int i = 0; i < c.queued; ++i) push_server_msg(*writer, host_ended_message());

    EXPECT_EQ(drain(io, writer), std::optional<bool>(true));
    EXPECT_TRUE(writer_queue(*writer).empty());
    stop_writer(*writer);
    io.poll();
  }
}

}  // namespace
}  // namespace ovrin::server
