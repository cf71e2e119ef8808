#pragma once
// A scripted stand-in for ovrin-server: it plays a Script to every client and records
// each client message with its payload. It runs on a thread of its own; every call here
// is synchronous.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-proto/client_msg.hpp>
#include <tl/expected.hpp>

#include "fake-server/script.hpp"

namespace ovrin::testing {

struct Recorded {
  proto::ClientMsg msg;
  std::vector<std::uint8_t> payload;
  std::size_t connection = 0;  // 1 for the first connection
  std::uint64_t at_ms = 0;     // wall clock at receipt, ms since 1970
};

// One video frame as sent.
struct SentFrame {
  std::uint64_t frame_id = 0;
  std::vector<std::uint8_t> main;
  std::optional<std::vector<std::uint8_t>> aux;
  bool keyframe = false;
  std::uint64_t sent_ms = 0;  // wall clock just before the write, ms since 1970
};

// The record's JSON line of one message: the message's fields, then "connection", "at_ms"
// and, when there is one, "payload" as hex.
[[nodiscard]] std::string record_line(const Recorded& recorded);
// The name of a client message's type ("Hello", "FrameAck", ...).
[[nodiscard]] std::string type_name(const proto::ClientMsg& msg);

class FakeServer {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a port); every message is also appended
  // to `record` as a JSON line when given.
  [[nodiscard]] static tl::expected<std::unique_ptr<FakeServer>, std::string> listen(
      Script script, const std::string& address = "127.0.0.1:0",
      std::optional<std::filesystem::path> record = std::nullopt);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // Connections accepted so far.
  [[nodiscard]] std::size_t connections() const;
  [[nodiscard]] std::vector<Recorded> records() const;
  // Every video frame sent so far, of every connection, in order.
  [[nodiscard]] std::vector<SentFrame> sent_frames() const;
  // The `count`-th message of `type` of any connection, waiting up to `timeout`.
  [[nodiscard]] std::optional<Recorded> wait_for(std::string_view type, std::size_t count = 1,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets a script waiting in a Hold step go on.
  void release();
  // True once the client of connection `connection` has closed it (or it was closed).
  [[nodiscard]] bool wait_closed(std::size_t connection,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit FakeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Plays `script` once over standard input and output, recording to `record`; returns
// when the client closes. The program's --stdio mode.
int serve_stdio(const Script& script, const std::optional<std::filesystem::path>& record);

}  // namespace ovrin::testing
