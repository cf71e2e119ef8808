#pragma once
// Clipboard test helpers: a runtime on a virtual clock, message texts for assertions,
// log capture, temporary directories, and two engines (client and server) talking
// through the real frame writer and reader over a socket pair.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ovrin-log/log.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-transport/messages.hpp>

#include "ovrin-clipboard/engine.hpp"
#include "test_support.hpp"

namespace ovrin::clipboard::testing {

using transport::testing::LinkKind;
using transport::testing::make_link;

inline std::string describe(const proto::ClipboardMsg& msg) {
  using M = proto::ClipboardMsg;
  if (auto* d = std::get_if<M::Data>(&msg)) {
    return fmt::format("Data {} {}+{}{}", d->id, d->offset, d->data_len, d->done ? " done" : "");
  }
  if (auto* a = std::get_if<M::Ack>(&msg)) return fmt::format("Ack {} {}", a->id, a->received);
  if (auto* a = std::get_if<M::Abort>(&msg)) return fmt::format("Abort {}", a->id);
  if (auto* r = std::get_if<M::Request>(&msg)) {
    if (auto* f = std::get_if<proto::ClipboardItem::File>(&r->item)) return fmt::format("Request {} file {}", r->id, f->index);
    return fmt::format("Request {} {}", r->id, std::get<proto::ClipboardItem::Mime>(r->item).mime_type);
  }
  return "Offer";
}

struct Runtime {
  asio::io_context io;
  std::shared_ptr<async::VirtualClock> clock = std::make_shared<async::VirtualClock>();

  [[nodiscard]] asio::any_io_executor executor() { return io.get_executor(); }
  async::TaskHandle spawn(asio::awaitable<void> task) { return async::spawn_local(io.get_executor(), std::move(task)); }
  // A coroutine lambda is kept alive with its captures until its coroutine ends.
  template <class F>
    requires std::is_invocable_v<F&>
  async::TaskHandle spawn(F body) {
    return spawn([](std::shared_ptr<F> held) -> asio::awaitable<void> { co_await (*held)(); }(
        std::make_shared<F>(std::move(body))));
  }
  // Until every task waits on its connection or a channel, jumping over every sleep.
  void run() { async::run_with_virtual_clock(io, *clock, true); }
  // Until every task waits; time stands still.
  void settle() { async::run_until_idle(io); }
};

// Captures the log (warn and above, no colour) written while `body` runs.
inline std::string capture_log(auto&& body, const char* filter = "warn") {
  log::init(*log::parse_filter(filter), false);
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovrin-clip-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline transport::Bytes bytes_of(std::string_view text) {
  return transport::Bytes::copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// One side of a connected pair: its engine, what it sent, and its owner's answer to the
// peer's requests.
struct PeerSide {
  EngineRef engine;
  std::vector<std::string> sent;
  std::function<void(const proto::ClipboardRequest&)> on_request;
  // When set, every received message goes here instead of to the engine (an owner that
  // handles its messages itself, as a session does).
  std::function<void(proto::ClipboardMsg, transport::Bytes)> deliver;
};

// A client engine (side 0) and a server engine (side 1) connected through send_frame and
// recv_frame over a socket pair. `stop` ends the helper tasks.
class EnginePair {
 public:
  explicit EnginePair(Runtime& rt) : rt_(rt) {
    auto to_server = make_link(rt.io, LinkKind::SocketPair);
    auto to_client = make_link(rt.io, LinkKind::SocketPair);
    start<proto::ClientMsg, proto::ServerMsg>(client, std::move(to_server.write), std::move(to_client.read), 0);
    start<proto::ServerMsg, proto::ClientMsg>(server, std::move(to_client.write), std::move(to_server.read), 1);
  }
  ~EnginePair() { stop(); }

  void stop() {
    for (auto& task : tasks_) task.cancel();
    tasks_.clear();
  }

  PeerSide client;
  PeerSide server;

 private:
  template <class Own, class Peer>
  void start(PeerSide& side, transport::WriteHalf write, transport::ReadHalf read, std::uint32_t side_number) {
    auto channel = new_clipboard_channel(rt_.executor());
    side.engine = new_clipboard_engine(std::move(channel.sender), side_number, rt_.executor(), rt_.clock);
    tasks_.push_back(rt_.spawn(pump<Own>(side, std::move(channel.receiver), std::move(write))));
    tasks_.push_back(rt_.spawn(read_loop<Peer>(side, std::move(read))));
  }

  template <class Own>
  static asio::awaitable<void> pump(PeerSide& side, async::BoundedReceiver<OutgoingItem> outgoing, transport::WriteHalf write) {
    while (auto item = co_await outgoing.recv()) {
      side.sent.push_back(describe(item->msg));
      const std::span<const std::uint8_t> slices[] = {item->payload.span()};
      const Own wire = std::visit([](auto& m) { return Own{m}; }, static_cast<proto::ClipboardMsg::variant&>(item->msg));
      auto sent = co_await transport::send_frame(write, wire, item->payload.empty() ? transport::Chunks{} : transport::Chunks(slices));
      if (!sent) co_return;
    }
  }

  template <class Peer>
  static asio::awaitable<void> read_loop(PeerSide& side, transport::ReadHalf read) {
    transport::FrameReader reader(std::move(read));
    for (;;) {
      auto msg = co_await transport::recv_frame<Peer>(reader);
      if (!msg) co_return;
      std::optional<proto::ClipboardMsg> clip;
      std::visit(
          [&](auto& m) {
            if constexpr (std::is_constructible_v<proto::ClipboardMsg, decltype(m)>) clip.emplace(m);
          },
          static_cast<typename Peer::variant&>(*msg));
      if (!clip) continue;
      transport::Bytes payload;
      if (auto* data = std::get_if<proto::ClipboardData>(&*clip)) {
        auto bytes = co_await transport::read_payload(reader, data->data_len);
        if (!bytes) co_return;
        payload = std::move(*bytes);
      }
      if (side.deliver) {
        side.deliver(std::move(*clip), std::move(payload));
        continue;
      }
      auto left = handle_clipboard_message(side.engine, std::move(*clip), std::move(payload));
      if (left && std::holds_alternative<proto::ClipboardRequest>(*left) && side.on_request) {
        side.on_request(std::get<proto::ClipboardRequest>(*left));
      }
    }
  }

  Runtime& rt_;
  std::vector<async::TaskHandle> tasks_;
};

}  // namespace ovrin::clipboard::testing
