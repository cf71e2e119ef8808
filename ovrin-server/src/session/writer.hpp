#pragma once
// What the session's parts may do with the writer task: queue a message for the client.
// The queue applies the kind's coalescing rule; writing happens on the writer task
// (writer_task.hpp), the only code that writes to the client after set-up.

#include <vector>

#include <ovrin-proto/server_msg.hpp>
#include <ovrin-transport/error.hpp>
#include <tl/expected.hpp>

#include "session/writer_queue.hpp"

namespace ovrin::server {

// The outcome of one write of the writer task: how long it took, or why it failed.
using WriteReport = tl::expected<Duration, transport::TransportError>;

// The queue, wake-up, busy flag and report channel shared by the session and the
// writer task.
struct WriterShared;

// Appends with the kind's coalescing rule and wakes the writer. Never waits or fails.
void push_server_msg(WriterShared& writer, proto::ServerMsg message,
                     std::vector<std::vector<std::uint8_t>> payload = {});
[[nodiscard]] const WriterQueue& writer_queue(const WriterShared& writer);

}  // namespace ovrin::server
