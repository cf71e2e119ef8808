/*
 * Reads client frames in a loop and passes each on as a ReaderItem through an unbounded channel.
 * Clipboard messages travel with a payload, and a ClipboardData chunk is read straight after its
 * frame. Any read failure ends the task. A closed stream or an I/O error ends it with no item
 * sent, while a breach of the protocol sends a Broken item.
 */
#include "session/reader.hpp"

#include <ovrin-log/log.hpp>
#include <ovrin-transport/messages.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
using proto::ClientMsg;
using transport::TransportError;

// A clipboard chunk longer than this breaks the protocol.
constexpr std::uint32_t kMaxChunkLen = 262144;

// These five kinds are exactly the ones that become reader_item::Clipboard; every other kind goes
// as reader_item::Message.
bool is_clipboard(const ClientMsg& message) {
  return std::holds_alternative<ClientMsg::ClipboardOffer>(message) ||
         std::holds_alternative<ClientMsg::ClipboardRequest>(message) ||
         std::holds_alternative<ClientMsg::ClipboardData>(message) ||
         std::holds_alternative<ClientMsg::ClipboardAck>(message) ||
         std::holds_alternative<ClientMsg::ClipboardAbort>(message);
}

// Reports a failed read. A closed stream or a lost connection ends the session like a
// disconnection; a client that breaks the protocol ends it as an error.
void reader_failed(const TransportError& error, const transport::UnboundedSender<ReaderItem>& items) {
  // Closed sends no item: the loop learns of the end only when the reader's channel ends.
  switch (error.kind()) {
    case TransportError::Kind::Closed:
      return;
    case TransportError::Kind::Io:
      // A cancelled read comes from the stop signal at teardown, so it is not logged.
      if (!error.is_cancelled()) log_session.warn("cannot read from the client", kv("error", error.text()));
      return;
    case TransportError::Kind::Encode:
    case TransportError::Kind::Decode:
    case TransportError::Kind::BodyTooLarge:
    case TransportError::Kind::PayloadTooLarge:
    case TransportError::Kind::PayloadOverrun:
    case TransportError::Kind::Address:
      log_session.warn("cannot read from the client", kv("error", error.text()));
      items.send(reader_item::Broken{Failure::caused_by(error).context("the client broke the protocol")});
      return;
  }
}

}  // namespace

asio::awaitable<void> run_client_reader(transport::FrameReader reader, transport::UnboundedSender<ReaderItem> items,
                                        std::shared_ptr<asio::cancellation_signal> stop) {
  (void)stop;
  for (;;) {
    auto message = co_await transport::recv_frame<ClientMsg>(reader);
    if (!message) {
      reader_failed(message.error(), items);
      co_return;
    }
    bool sent;
    if (!is_clipboard(*message)) {
      sent = items.send(reader_item::Message{std::move(*message)});
    } else {
      transport::Bytes payload;
      if (const auto* data = std::get_if<ClientMsg::ClipboardData>(&*message)) {
        // The length is checked before any payload is read, so an oversized chunk is never read.
        // Example: 262145 bytes is refused, while 262144 is allowed.
        if (data->data_len > kMaxChunkLen) {
          const auto text = fmt::format("clipboard chunk of {} bytes is over the limit of {}", data->data_len,
                                        kMaxChunkLen);
          log_session.warn("cannot read from the client", kv("error", text));
          items.send(reader_item::Broken{Failure(text).context("the client broke the protocol")});
          co_return;
        }
        // A zero-length chunk reads nothing and goes on with an empty payload.
        if (data->data_len > 0) {
          auto read = co_await transport::read_payload(reader, data->data_len);
          if (!read) {
            reader_failed(read.error(), items);
            co_return;
          }
          payload = std::move(*read);
        }
      }
      sent = items.send(reader_item::Clipboard{std::move(*message), std::move(payload)});
    }
    // A failed send means the loop's receiver is gone, so reading stops.
    if (!sent) co_return;
  }
}

}  // namespace ovrin::server
