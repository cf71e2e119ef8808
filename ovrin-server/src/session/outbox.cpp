// Queueing for the client, the one thing the session's services do with the writer.

#include "session/writer_task.hpp"

namespace ovrin::server {

void push_server_msg(WriterShared& writer, proto::ServerMsg message, std::vector<std::vector<std::uint8_t>> payload) {
  writer.queue.push(QueuedServerMsg{std::move(message), std::move(payload)});
  (void)writer.wake.try_send(std::error_code{}, true);
}

const WriterQueue& writer_queue(const WriterShared& writer) { return writer.queue; }

}  // namespace ovrin::server
