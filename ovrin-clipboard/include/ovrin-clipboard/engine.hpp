#pragma once
// The clipboard transfer engine of one session: numbers this side's requests, checks
// every received chunk and acknowledgement against its transfer, routes chunks to the
// receiving loop and acknowledgements to the serving one, and aborts transfers. Every
// message it sends goes through one bounded outgoing channel that the session drains
// into wire messages.
//
// The engine and everything built on it live on one thread: they are shared by
// reference counting among local tasks and never locked, and no step keeps engine
// state across a wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <ovrin-log/rate_limit.hpp>
#include <ovrin-proto/clipboard_msg.hpp>
#include <ovrin-async/bounded.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-async/clock.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-async/wake.hpp>

#include "ovrin-clipboard/transfer_error.hpp"
#include "ovrin-clipboard/window.hpp"

namespace ovrin::clipboard {

inline constexpr std::size_t OUTGOING_QUEUE_LEN = 8;
inline constexpr std::size_t RECEIVE_QUEUE_LEN = 6;
// Most requests of the peer served at once, counting those whose source is still being
// opened. Each holds a descriptor (a file, a pipe) until the peer takes the data or 30 s
// pass, and the process hosts every session: a peer asking for more is refused.
inline constexpr std::size_t MAX_SERVING_TRANSFERS = 64;

// One message for the peer with its payload (the chunk of a `Data`, else empty).
struct OutgoingItem {
  proto::ClipboardMsg msg;
  transport::Bytes payload;
};

struct ClipboardChannel {
  async::BoundedSender<OutgoingItem> sender;
  async::BoundedReceiver<OutgoingItem> receiver;
};

// A new outgoing channel of OUTGOING_QUEUE_LEN items.
[[nodiscard]] ClipboardChannel new_clipboard_channel(const asio::any_io_executor& executor);

// A chunk the engine accepted, or the reason the transfer failed.
struct ReceivedChunk {
  transport::Bytes bytes;
  bool done = false;
};
using ReceivedItem = std::variant<ReceivedChunk, TransferError>;

struct ReceivingTransfer {
  std::optional<std::uint64_t> limit;
  std::uint64_t next_offset = 0;
  bool done = false;
  async::BoundedSender<ReceivedItem> queue;
};

struct ServingTransfer {
  std::shared_ptr<InFlightWindow> window;
  async::Wake wake;
  async::TaskHandle task;
  // Tells a serve loop's entry from a newer loop's under the same id.
  std::uint64_t generation = 0;
};

struct ClipboardEngine {
  ClipboardEngine(async::BoundedSender<OutgoingItem> outgoing_, std::uint32_t side_, asio::any_io_executor executor_,
                  std::shared_ptr<async::Clock> clock_)
      : outgoing(std::move(outgoing_)),
        next_id(side_ + 1),
        side(side_),
        executor(std::move(executor_)),
        clock(std::move(clock_)) {}

  async::BoundedSender<OutgoingItem> outgoing;
  std::unordered_map<std::uint32_t, ReceivingTransfer> receiving;
  std::unordered_map<std::uint32_t, ServingTransfer> serving;
  std::uint32_t next_id;
  std::uint32_t side;  // 0 on the client, 1 on the server
  asio::any_io_executor executor;
  std::shared_ptr<async::Clock> clock;
  std::uint64_t next_generation = 0;
  // Requests accepted for serving whose serve loop has not started yet (`ServingSlot`).
  std::size_t serving_slots = 0;
  // Warnings the peer can cause as often as it likes, each kind limited.
  struct {
    log::RateLimit chunk_rejected;
    log::RateLimit bad_ack;
    log::RateLimit request_parity;
    log::RateLimit serve_failed;
    log::RateLimit id_reused;
    log::RateLimit too_many_served;
  } warnings;
};

using EngineRef = std::shared_ptr<ClipboardEngine>;

// `side` is 0 on the client (odd ids) and 1 on the server (even ids). Tasks run on
// `executor`; time limits are measured on `clock`.
[[nodiscard]] EngineRef new_clipboard_engine(async::BoundedSender<OutgoingItem> outgoing, std::uint32_t side,
                                             asio::any_io_executor executor,
                                             std::shared_ptr<async::Clock> clock = async::steady_clock());

// Held by every receive loop: destroying it armed aborts the transfer towards the peer.
class TransferGuard {
 public:
  TransferGuard(EngineRef engine, std::uint32_t id) : engine_(std::move(engine)), id_(id) {}
  TransferGuard(TransferGuard&& other) noexcept
      : engine_(std::move(other.engine_)), id_(other.id_), armed_(std::exchange(other.armed_, false)) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard();

  [[nodiscard]] std::uint32_t id() const { return id_; }
  void disarm() { armed_ = false; }

 private:
  EngineRef engine_;
  std::uint32_t id_;
  bool armed_ = true;
};

// A request of the peer accepted for serving. Until its serve loop is registered it counts
// against MAX_SERVING_TRANSFERS on its own, while its file or pipe is being opened; the
// owner keeps it until `start_serving` has returned, or drops it to refuse the request.
class ServingSlot {
 public:
  ServingSlot(ServingSlot&& other) noexcept : engine_(std::move(other.engine_)) {}
  ServingSlot& operator=(ServingSlot&&) = delete;
  ServingSlot(const ServingSlot&) = delete;
  ServingSlot& operator=(const ServingSlot&) = delete;
  ~ServingSlot() {
    if (engine_) --engine_->serving_slots;
  }

 private:
  friend std::optional<ServingSlot> reserve_serving(const EngineRef& engine, std::uint32_t id);
  explicit ServingSlot(EngineRef engine) : engine_(std::move(engine)) { ++engine_->serving_slots; }

  EngineRef engine_;
};

struct Registration {
  std::uint32_t id;
  TransferGuard guard;
  async::BoundedReceiver<ReceivedItem> items;
};

// Consumes every `Data`, `Ack` and `Abort` and a refused `Request`; hands back an
// `Offer`, or a `Request` of the peer's parity for the owner to serve or refuse.
[[nodiscard]] std::optional<proto::ClipboardMsg> handle_clipboard_message(const EngineRef& engine,
                                                                          proto::ClipboardMsg msg, transport::Bytes payload);

[[nodiscard]] Registration register_receiving_transfer(const EngineRef& engine, std::optional<std::uint64_t> limit);
void remove_receiving_transfer(ClipboardEngine& engine, std::uint32_t id);
// Sends `msg` in the background; messages queued so enter the channel in order.
void queue_clipboard_msg(const ClipboardEngine& engine, proto::ClipboardMsg msg);
// Refuses a request this side will not serve.
void send_abort(const ClipboardEngine& engine, std::uint32_t id);
// A slot for serving the peer's request `id`; nothing when MAX_SERVING_TRANSFERS requests
// are served or being opened, and the request is then refused with an `Abort`.
[[nodiscard]] std::optional<ServingSlot> reserve_serving(const EngineRef& engine, std::uint32_t id);
// Ends a transfer this side serves: its loop is cancelled and the peer told.
void abort_transfer(ClipboardEngine& engine, std::uint32_t id);
// `abort_transfer` for every served transfer; this side's own pastes go on.
void abort_all_transfers(ClipboardEngine& engine);
// The transfer ended as it should: no abort on the guard's destruction.
void finish_transfer(TransferGuard guard);

}  // namespace ovrin::clipboard
