/*
 * Tracks the clipboard transfers of one session in both directions. Incoming Data, Ack and Abort
 * messages are handled here. Requests from the peer, and all other messages, are passed back to
 * the caller. Received chunks are checked against their transfer's expected offset and limit, then
 * queued to the consumer. Acks free room in a served transfer's window and wake its task. Any
 * rejected chunk or bad ack ends the transfer and sends an Abort to the peer. All outgoing
 * messages go through the bounded outgoing channel.
 */
#include "ovrin-clipboard/engine.hpp"

#include <vector>

#include "log_targets.hpp"

namespace ovrin::clipboard {
namespace {

using proto::ClipboardMsg;
using log::kv;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > ~a ? ~std::uint64_t{0} : a + b; }

// Ids step by 2, so every id keeps the parity of the first one. For example, 4294967294 + 2 wraps
// to 0, which is replaced by 2.
std::uint32_t take_id(ClipboardEngine& engine) {
  const std::uint32_t id = engine.next_id;
  const std::uint32_t next = id + 2;
  engine.next_id = next == 0 ? 2 : next;
  return id;
}

// Checks run in this order. First, the payload length must match `data_len`; for example, offset
// 0, data_len 100 and 90 payload bytes give bad_offset(90, 100). Next come a chunk after the final
// one, a wrong offset, an oversized chunk, and finally the limit. Sums saturate, so a huge offset
// cannot wrap past the limit.
std::optional<ChunkError> check_chunk(const ReceivingTransfer& t, const proto::ClipboardData& d, std::size_t len) {
  if (len != d.data_len) return ChunkError::bad_offset(saturating_add(d.offset, len), saturating_add(d.offset, d.data_len));
  if (t.done) return ChunkError::after_final();
  if (d.offset != t.next_offset) return ChunkError::bad_offset(d.offset, t.next_offset);
  if (d.data_len > MAX_CHUNK_LEN) return ChunkError::chunk_too_large(d.data_len);
  if (t.limit && saturating_add(d.offset, len) > *t.limit) return ChunkError::transfer_too_large(*t.limit);
  return std::nullopt;
}

void on_data(ClipboardEngine& engine, const proto::ClipboardData& d, transport::Bytes payload) {
  const auto entry = engine.receiving.find(d.id);
  if (entry == engine.receiving.end()) return;  // late chunks of an ended transfer
  auto& transfer = entry->second;
  const std::size_t len = payload.size();
  auto error = check_chunk(transfer, d, len);
  if (!error) {
    // The offset and the done flag advance before queueing. If queueing fails, the entry is erased
    // below anyway.
    transfer.next_offset = d.offset + len;
    transfer.done = d.done;
    if (transfer.queue.try_send(ReceivedChunk{std::move(payload), d.done}) == async::TrySend::Sent) return;
    // A full receive queue means the peer sent more chunks than were acknowledged.
    error = ChunkError::too_many_in_flight();
  }
  engine.warnings.chunk_rejected.warn(log_clipboard, "clipboard chunk rejected", kv("id", d.id), kv("error", error->text()));
  // The queue is moved out before erasing, so the consumer can still be told why the transfer
  // ended.
  auto queue = std::move(transfer.queue);
  engine.receiving.erase(entry);
  (void)queue.try_send(TransferError::chunk(*error));  // lost when the queue is full
  queue = async::BoundedSender<ReceivedItem>(nullptr);         // closes it
  send_abort(engine, d.id);
}

void on_ack(ClipboardEngine& engine, const proto::ClipboardAck& a) {
  const auto entry = engine.serving.find(a.id);
  if (entry == engine.serving.end()) return;
  // An accepted ack wakes the serving task, which may be waiting for room in the window. A bad ack
  // aborts the transfer towards the peer.
  auto accepted = record_ack(*entry->second.window, a.received);
  if (accepted) {
    entry->second.wake.notify();
    return;
  }
  engine.warnings.bad_ack.warn(log_clipboard, "bad clipboard ack", kv("id", a.id), kv("error", accepted.error().text()));
  abort_transfer(engine, a.id);
}

// Both tables are checked for the id. A served transfer has its task cancelled. A receiving
// consumer is told the peer aborted. No Abort is sent back.
void on_abort(ClipboardEngine& engine, std::uint32_t id) {
  if (const auto served = engine.serving.find(id); served != engine.serving.end()) {
    served->second.task.cancel();
    engine.serving.erase(served);
  }
  if (const auto received = engine.receiving.find(id); received != engine.receiving.end()) {
    auto queue = std::move(received->second.queue);
    engine.receiving.erase(received);
    (void)queue.try_send(TransferError::peer_aborted());
  }
}

}  // namespace

ClipboardChannel new_clipboard_channel(const asio::any_io_executor& executor) {
  auto [sender, receiver] = async::make_bounded_channel<OutgoingItem>(executor, OUTGOING_QUEUE_LEN);
  return ClipboardChannel{std::move(sender), std::move(receiver)};
}

EngineRef new_clipboard_engine(async::BoundedSender<OutgoingItem> outgoing, std::uint32_t side,
                               asio::any_io_executor executor, std::shared_ptr<async::Clock> clock) {
  return std::make_shared<ClipboardEngine>(std::move(outgoing), side, std::move(executor), std::move(clock));
}

std::optional<ClipboardMsg> handle_clipboard_message(const EngineRef& engine, ClipboardMsg msg, transport::Bytes payload) {
  if (auto* data = std::get_if<ClipboardMsg::Data>(&msg)) {
    on_data(*engine, *data, std::move(payload));
  } else if (auto* ack = std::get_if<ClipboardMsg::Ack>(&msg)) {
    on_ack(*engine, *ack);
  } else if (auto* abort = std::get_if<ClipboardMsg::Abort>(&msg)) {
    on_abort(*engine, abort->id);
  } else if (auto* request = std::get_if<ClipboardMsg::Request>(&msg)) {
    // A request whose id's low bit equals side ^ 1 is refused and aborted. Data, Ack and Abort are
    // consumed here, and the caller gets std::nullopt for them.
    if ((request->id & 1) == (engine->side ^ 1)) {
      engine->warnings.request_parity.warn(log_clipboard, "clipboard request with our own id parity refused",
                                           kv("id", request->id));
      send_abort(*engine, request->id);
      return std::nullopt;
    }
    return msg;
  } else {
    return msg;
  }
  return std::nullopt;
}

Registration register_receiving_transfer(const EngineRef& engine, std::optional<std::uint64_t> limit) {
  auto [sender, receiver] = async::make_bounded_channel<ReceivedItem>(engine->executor, RECEIVE_QUEUE_LEN);
  const std::uint32_t id = take_id(*engine);
  // An older entry (only after the ids wrapped) is replaced, closing its queue.
  engine->receiving.insert_or_assign(id, ReceivingTransfer{limit, 0, false, std::move(sender)});
  return Registration{id, TransferGuard(engine, id), std::move(receiver)};
}

void remove_receiving_transfer(ClipboardEngine& engine, std::uint32_t id) { engine.receiving.erase(id); }

void queue_clipboard_msg(const ClipboardEngine& engine, ClipboardMsg msg) {
  // The send runs in a spawned task, so callers never wait for room in the outgoing queue.
  // Messages here carry no payload.
  async::spawn_local(engine.executor, [](async::BoundedSender<OutgoingItem> out, ClipboardMsg m) -> asio::awaitable<void> {
    OutgoingItem item{std::move(m), {}};
    (void)co_await out.send(std::move(item));  // dropped when the session is gone
  }(engine.outgoing, std::move(msg)));
}

void send_abort(const ClipboardEngine& engine, std::uint32_t id) {
  queue_clipboard_msg(engine, ClipboardMsg::Abort{id});
}

std::optional<ServingSlot> reserve_serving(const EngineRef& engine, std::uint32_t id) {
  // Both running served transfers and slots reserved but not yet started count against
  // MAX_SERVING_TRANSFERS.
  if (engine->serving.size() + engine->serving_slots < MAX_SERVING_TRANSFERS) return ServingSlot(engine);
  engine->warnings.too_many_served.warn(log_clipboard, "clipboard request refused: too many transfers served at once",
                                        kv("id", id), kv("limit", MAX_SERVING_TRANSFERS));
  send_abort(*engine, id);
  return std::nullopt;
}

// Acts only on served transfers; an id that is not being served is ignored.
void abort_transfer(ClipboardEngine& engine, std::uint32_t id) {
  const auto entry = engine.serving.find(id);
  if (entry == engine.serving.end()) return;
  entry->second.task.cancel();
  engine.serving.erase(entry);
  send_abort(engine, id);
}

void abort_all_transfers(ClipboardEngine& engine) {
  // The ids are copied first, because `abort_transfer` erases from `serving` while the loop runs.
  std::vector<std::uint32_t> ids;
  ids.reserve(engine.serving.size());
  for (const auto& [id, transfer] : engine.serving) ids.push_back(id);
  for (const auto id : ids) abort_transfer(engine, id);
}

TransferGuard::~TransferGuard() {
  if (!armed_ || !engine_) return;
  // An Abort is sent only when the entry is still registered. A transfer already ended by a
  // rejection or a peer abort is not aborted a second time.
  if (engine_->receiving.erase(id_) > 0) send_abort(*engine_, id_);
}

// Consumes the guard disarmed, so its destruction sends no Abort.
void finish_transfer(TransferGuard guard) { guard.disarm(); }

}  // namespace ovrin::clipboard
