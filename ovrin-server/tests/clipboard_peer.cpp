/*
 * Runs a test client that speaks the clipboard protocol to the server, on a background thread
 * running the client's io_context. On that loop, a read loop acks video frames and hands clipboard
 * messages to a clipboard engine. It records offers and serves requested files. A pump moves the
 * engine's outgoing items into one queue, which a writer task drains. Calls from the test thread
 * run on the loop through on_loop and block until done. Lines, offers, frame times and the
 * connected flag are shared under a mutex and signalled through a condition variable.
 */
#include "clipboard_peer.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-proto/clipboard_msg.hpp>
#include <ovrin-clipboard/engine.hpp>
#include <ovrin-clipboard/files.hpp>
#include <ovrin-clipboard/receive.hpp>
#include <ovrin-clipboard/serve.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "clipboard_support.hpp"
#include "harness_impl.hpp"

namespace ovrin::server::testing {
namespace {

// One frame for the writer: a message plus payload bytes, which may be empty.
struct Outgoing {
  proto::ClientMsg message;
  transport::Bytes payload;
};

// Moves each clipboard alternative into a ClientMsg of the same alternative.
proto::ClientMsg client_msg_of(proto::ClipboardMsg msg) {
  return std::visit([](auto& m) { return proto::ClientMsg{std::move(m)}; },
                    static_cast<proto::ClipboardMsg::variant&>(msg));
}

// Wall-clock milliseconds since the epoch, used as the frame ack's timestamp.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

using FetchResult = std::promise<tl::expected<std::uint64_t, std::string>>;

// The sink takes `file` over. The promise is set exactly once, with either the count the transfer
// returned or the error's text.
asio::awaitable<void> fetch_into(clipboard::EngineRef engine, std::uint32_t serial, proto::ClipboardItem item, int file,
                                 std::shared_ptr<FetchResult> result) {
  clipboard::FileSink sink{fd::UniqueFd(file)};
  auto got = co_await clipboard::receive_transfer(engine, serial, std::move(item), std::nullopt, sink,
                                                  clipboard::ProgressCounter{});
  if (!got) {
    result->set_value(tl::unexpected(got.error().text()));
    co_return;
  }
  result->set_value(*got);
}

}  // namespace

// The fields above `mutex` are touched only on the event loop; those after it are shared with the
// test thread under the lock.
struct ClipboardPeer::Impl {
  std::unique_ptr<Client::Impl> client;
  std::shared_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  clipboard::EngineRef engine;
  std::optional<transport::UnboundedSender<Outgoing>> out;
  // The destructor cancels every task but the first, so the writer must be pushed first.
  std::vector<async::TaskHandle> tasks;  // the writer's first
  std::map<std::uint32_t, OfferSources> served;  // by serial; the event loop's only
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<proto::ClipboardOffer> offers;
  std::vector<std::chrono::steady_clock::time_point> frames;
  bool up = true;

  // Waiters in lines() recheck their predicate on each notify.
  void note(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  // All bytes to the server go through this queue and the single writer task, so acks, engine
  // messages and send() never interleave within a frame.
  void queue(proto::ClientMsg message, transport::Bytes payload = {}) {
    (void)out->send(Outgoing{std::move(message), std::move(payload)});
  }

  asio::awaitable<void> write_loop(transport::UnboundedReceiver<Outgoing> items) {
    while (auto item = co_await items.recv()) {
      std::vector<std::span<const std::uint8_t>> chunks;
      // An empty payload adds no chunk, so the frame carries the message alone.
      if (item->payload.size() > 0) chunks.push_back(item->payload.span());
      // A failed send ends the writer.
      if (!co_await transport::send_frame(client->write, item->message, chunks)) break;
    }
  }

  asio::awaitable<void> pump(async::BoundedReceiver<clipboard::OutgoingItem> items) {
    while (auto item = co_await items.recv()) {
      note("-> " + clipboard::testing::describe(item->msg));
      queue(client_msg_of(std::move(item->msg)), std::move(item->payload));
    }
  }

  asio::awaitable<void> serve_later(proto::ClipboardRequest request, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    serve(request);
  }

  // An offer registered with a positive delay is served after that delay. Otherwise, or for an
  // unknown serial, the request is handled at once.
  void start_serving(const proto::ClipboardRequest& request) {
    const auto found = served.find(request.serial);
    if (found != served.end() && found->second.delay.count() > 0) {
      tasks.push_back(async::spawn_local(io->get_executor(), serve_later(request, found->second.delay)));
      return;
    }
    serve(request);
  }

  // The source file is looked up by MIME type or by file index, depending on which item was
  // requested.
  void serve(const proto::ClipboardRequest& request) {
    const auto found = served.find(request.serial);
    std::optional<std::filesystem::path> path;
    if (found != served.end()) {
      if (const auto* mime = std::get_if<proto::ClipboardItem::Mime>(&request.item)) {
        if (auto it = found->second.mime.find(mime->mime_type); it != found->second.mime.end()) path = it->second;
      } else if (auto it = found->second.files.find(std::get<proto::ClipboardItem::File>(request.item).index);
                 it != found->second.files.end()) {
        path = it->second;
      }
    }
    auto source = path ? std::optional(clipboard::open_offered_file(path->string())) : std::nullopt;
    // No matching path and a file that cannot be opened both abort the request.
    if (!source || !*source) {
      clipboard::send_abort(*engine, request.id);
      return;
    }
    clipboard::start_serving(engine, request.id, std::move(**source));
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      auto message = co_await transport::recv_frame<proto::ServerMsg>(client->reader);
      if (!message) break;
      std::uint32_t len = 0;
      // A video frame's payload is its data plus aux bytes. Each frame is timestamped and acked at
      // once with the current wall-clock time.
      if (auto* frame = std::get_if<proto::ServerMsg::VideoFrame>(&*message)) {
        len = frame->data_len + frame->aux_len;
        {
          std::lock_guard lock(mutex);
          frames.push_back(std::chrono::steady_clock::now());
        }
        queue(proto::ClientMsg::FrameAck{frame->frame_id, now_ms()});
      }
      if (auto* shape = std::get_if<proto::ServerMsg::CursorShape>(&*message)) len = shape->argb_len;
      if (auto* data = std::get_if<proto::ServerMsg::ClipboardData>(&*message)) len = data->data_len;
      transport::Bytes payload;
      // The payload of every message is read, clipboard or not, so the next header read starts at
      // a frame boundary.
      if (len > 0) {
        auto bytes = co_await transport::read_payload(client->reader, len);
        if (!bytes) break;
        payload = transport::Bytes::copy_from(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
      }
      auto clipboard = proto::clipboard_msg_from_server(std::move(*message));
      auto* msg = std::get_if<proto::ClipboardMsg>(&clipboard);
      // Messages that are not clipboard messages are skipped once their payload has been consumed.
      if (msg == nullptr) continue;
      note("<- " + clipboard::testing::describe(*msg));
      // What the engine does not handle itself comes back: an offer is recorded for offers(), a
      // request is served.
      auto left = clipboard::handle_clipboard_message(engine, std::move(*msg), std::move(payload));
      if (!left) continue;
      if (auto* offer = std::get_if<proto::ClipboardOffer>(&*left)) {
        std::lock_guard lock(mutex);
        offers.push_back(std::move(*offer));
        changed.notify_all();
      } else if (auto* request = std::get_if<proto::ClipboardRequest>(&*left)) {
        start_serving(*request);
      }
    }
    // Reached when the connection closes or a payload read fails; connected() reports false from
    // then on.
    std::lock_guard lock(mutex);
    up = false;
    changed.notify_all();
  }

  // Runs `fn` on the event loop and waits for it.
  template <class F>
  void on_loop(F fn) {
    // `fn` and `done` are captured by reference, which holds because the caller blocks until both
    // have run. Calling this from the loop's own thread would wait forever.
    std::promise<void> done;
    asio::post(*io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

ClipboardPeer::ClipboardPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The work guard keeps run() from returning while no task is ready. restart() clears a stopped
// state left by an earlier run of the client's io_context, from which run() would return at once.
std::unique_ptr<ClipboardPeer> ClipboardPeer::start(Client client) {
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(client.impl_);
  impl->io = impl->client->io;
  impl->work.emplace(impl->io->get_executor());
  const asio::any_io_executor executor = impl->io->get_executor();
  auto outgoing = clipboard::new_clipboard_channel(executor);
  impl->engine = clipboard::new_clipboard_engine(std::move(outgoing.sender), 0, executor);
  auto out = transport::make_unbounded_channel<Outgoing>(executor);
  impl->out.emplace(std::move(out.sender));
  // The coroutines keep a reference to Impl. It lives on the heap, so moving the unique_ptr into
  // the peer does not move it.
  Impl& self = *impl;
  impl->tasks.push_back(async::spawn_local(executor, self.write_loop(std::move(out.receiver))));
  impl->tasks.push_back(async::spawn_local(executor, self.pump(std::move(outgoing.receiver))));
  impl->tasks.push_back(async::spawn_local(executor, self.read_loop()));
  impl->io->restart();
  impl->thread = std::thread([io = impl->io] { io->run(); });
  return std::unique_ptr<ClipboardPeer>(new ClipboardPeer(std::move(impl)));
}

ClipboardPeer::~ClipboardPeer() {
  auto& self = *impl_;
  // All teardown on the loop happens in one step: transfers are aborted, tasks cancelled, both
  // directions closed, and the writer's sender dropped.
  self.on_loop([&] {
    clipboard::abort_all_transfers(*self.engine);
    // The writer ends once its queue's sender is gone; the other tasks are cancelled.
    for (std::size_t i = 1; i < self.tasks.size(); ++i) self.tasks[i].cancel();
    self.client->reader.half().close();
    self.client->write.close();
    self.out.reset();
  });
  // stop() is needed because the work guard would keep run() going; join() waits for the thread to
  // leave it.
  self.io->stop();
  self.thread.join();
}

void ClipboardPeer::offer(proto::ClipboardOffer offer, OfferSources sources) {
  auto& self = *impl_;
  self.on_loop([&] {
    // Sources are registered before the offer is queued, so a request the server sends right back
    // finds them.
    self.served[offer.serial] = std::move(sources);
    clipboard::queue_clipboard_msg(*self.engine, std::move(offer));
  });
}

void ClipboardPeer::send(proto::ClientMsg message) {
  auto& self = *impl_;
  self.on_loop([&] { self.queue(std::move(message)); });
}

tl::expected<std::uint64_t, std::string> ClipboardPeer::fetch(std::uint32_t serial, proto::ClipboardItem item,
                                                               const std::filesystem::path& into,
                                                               std::chrono::milliseconds timeout) {
  auto& self = *impl_;
  // The file is created or truncated before the transfer starts, with access for the owner only.
  const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected("cannot create " + into.string());
  auto result = std::make_shared<FetchResult>();
  auto future = result->get_future();
  self.on_loop([&] {
    self.tasks.push_back(async::spawn_local(self.io->get_executor(),
                                                fetch_into(self.engine, serial, std::move(item), fd, result)));
  });
  // On timeout the fetch task keeps running; the shared promise stays alive for it.
  if (future.wait_for(timeout) != std::future_status::ready) return tl::unexpected(std::string("timed out"));
  return future.get();
}

std::vector<std::string> ClipboardPeer::lines(const std::function<bool(const std::vector<std::string>&)>& done,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Returns a copy of the lines either way, whether the predicate held or the timeout passed.
  impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->lines); });
  return impl_->lines;
}

std::vector<proto::ClipboardOffer> ClipboardPeer::offers(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // On timeout the copy may hold fewer than `count` offers.
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->offers.size() >= count; });
  return impl_->offers;
}

std::vector<std::chrono::steady_clock::time_point> ClipboardPeer::frame_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

bool ClipboardPeer::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->up;
}

}  // namespace ovrin::server::testing
