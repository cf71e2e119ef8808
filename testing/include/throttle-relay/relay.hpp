#pragma once
// A throttling TCP relay for tests: an emulated bottleneck link between a client and a
// target on the loopback interface, so rate-control tests need no privileges.
//
// Each direction is its own link. Bytes read from one side wait in the link's queue,
// leave it at the configured rate (serialisation delay per byte, one segment of about a
// millisecond at a time), then travel for the configured one-way delay before they are
// written to the other side. A sender that outruns the rate therefore sees its data
// delivered at the link rate and its round trips grow with the queue. The queue never
// drops bytes (this is a byte stream): when a bounded queue is full the relay stops
// reading, so the sender meets ordinary TCP back-pressure.
//
// The relay serves ONE connection at a time: it accepts, connects to the target, relays
// until both directions have ended, then accepts the next. Further clients wait in the
// listen backlog meanwhile. All work runs on one thread owned by the relay; every member
// function may be called from any other thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace ovrin::testing {

// Which way bytes travel. The client connects to the relay; the target is what the relay
// connects to (usually the server), so Down carries the server's output to the client.
enum class Direction : std::uint8_t { Down, Up };

// One direction of the emulated link. Any field may change while a transfer runs.
struct LinkSettings {
  // Link rate in bit/s; 0 means unlimited (no serialisation delay).
  std::uint64_t rate_bps = 0;
  // Fixed one-way propagation delay added after serialisation.
  std::chrono::microseconds delay{0};
  // Bytes that may wait for the link before the relay stops reading from the sender;
  // nothing means unbounded. The default (8 MiB, 64 s at 1 Mbit/s) leaves the queueing
  // delay, not the queue size, as what a rate-controlled sender notices.
  std::optional<std::size_t> queue_limit_bytes = std::size_t{8} << 20U;
};

struct RelayOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port, see Relay::port()
  std::string target_host = "127.0.0.1";
  std::uint16_t target_port = 0;
  LinkSettings down;
  LinkSettings up;
};

// Counters of one direction, summed over every connection the relay has served.
struct DirectionStats {
  std::uint64_t bytes_received = 0;   // read from the sending side
  std::uint64_t bytes_delivered = 0;  // written to the receiving side
  std::uint64_t queued_bytes = 0;     // waiting for the link right now
  // Link time lost while bytes waited: stalls of the relay's thread longer than the link
  // catches up after (a loaded machine).
  std::chrono::nanoseconds stalled{0};
};

struct RelayError {
  enum class Kind : std::uint8_t { BadAddress, Listen };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = tl::expected<T, RelayError>;

class Relay {
 public:
  // Binds, starts the relay's thread and returns once it accepts connections.
  [[nodiscard]] static Result<std::unique_ptr<Relay>> start(const RelayOptions& options);

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();  // stop()

  [[nodiscard]] std::uint16_t port() const;

  void set_link(Direction direction, const LinkSettings& settings);
  void set_rate(Direction direction, std::uint64_t rate_bps);
  [[nodiscard]] LinkSettings link(Direction direction) const;

  [[nodiscard]] DirectionStats stats(Direction direction) const;
  // Connections accepted so far (including the current one).
  [[nodiscard]] std::uint64_t connections() const;

  // Drops the current connection, closes the listener and joins the thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::testing
