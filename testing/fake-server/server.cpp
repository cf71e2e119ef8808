// The fake server's coroutines: accepting, recording the client's messages and playing
// the script, each connection on the server's own thread.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <hypr-sim/picture.hpp>
#include <ovrin-clipboard/window.hpp>
#include <ovrin-proto/describe.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/messages.hpp>

#include "fake-server/fake_server.hpp"

namespace ovrin::testing {

namespace {

// Makes awaits return an (error_code, result) tuple instead of throwing, so a cancelled timer
// simply resumes its waiter.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Milliseconds since the epoch on the system clock, stamped on each record and each sent frame.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Returns the first quoted value in the message's JSON text. The text is read from two characters
// past the first colon, skipping the colon and the opening quote, up to the next quote.
std::string type_name(const proto::ClientMsg& msg) {
  const std::string text = proto::json_text(msg);
  const auto start = text.find(':') + 2;
  return text.substr(start, text.find('"', start) - start);
}

// Drops the closing brace of the message's JSON object and appends connection, at_ms and, if
// present, the payload as lowercase hex (byte 0x3c becomes "3c"). It then closes the object again,
// giving one JSON object per line.
std::string record_line(const Recorded& recorded) {
  std::string line = proto::json_text(recorded.msg);
  line.pop_back();
  line += ",\"connection\":" + std::to_string(recorded.connection) + ",\"at_ms\":" + std::to_string(recorded.at_ms);
  if (!recorded.payload.empty()) {
    static constexpr char digits[] = "0123456789abcdef";
    line += ",\"payload\":\"";
    for (const auto b : recorded.payload) {
      line.push_back(digits[b >> 4]);
      line.push_back(digits[b & 15]);
    }
    line += "\"";
  }
  line += "}";
  return line;
}

struct FakeConnection;

// What every connection shares: the record, guarded for readers on other threads.
struct Book {
  // Guards every field below except current. It is mutable so the const readers can lock it too.
  mutable std::mutex mutex;
  // Notified on every open, record and close, which wakes FakeServer::wait_for and wait_closed.
  mutable std::condition_variable changed;
  // Messages from all connections, in the order they were recorded.
  std::vector<Recorded> records;
  std::vector<bool> closed;  // per connection, index connection - 1
  // When set, each record is appended here as one line and flushed immediately.
  std::optional<std::ofstream> file;
  std::size_t releases = 0;  // FakeServer::release calls so far
  // Frames play_video has sent; other threads read them through sent_frames.
  std::vector<SentFrame> sent;
  std::weak_ptr<FakeConnection> current;  // the connection being served (server thread only)

  // Numbers start at 1: the new size after the push is the connection's number, so the first
  // connection is 1.
  std::size_t open_connection() {
    std::lock_guard lock(mutex);
    closed.push_back(false);
    changed.notify_all();
    return closed.size();
  }
  void add(Recorded recorded) {
    std::lock_guard lock(mutex);
    // The file line and the vector entry are written under the same lock, so the file's order
    // matches records.
    if (file) *file << record_line(recorded) << '\n' << std::flush;
    records.push_back(std::move(recorded));
    changed.notify_all();
  }
  // The connection must be one that open_connection returned, that is between 1 and closed.size().
  void close_connection(std::size_t connection) {
    std::lock_guard lock(mutex);
    closed[connection - 1] = true;
    changed.notify_all();
  }
  // Scans every record and rebuilds its type name each time, so the cost grows with the length of
  // the record.
  [[nodiscard]] std::size_t count(std::size_t connection, std::string_view type) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& r : records) n += r.connection == connection && type_name(r.msg) == type;
    return n;
  }
  // Every message of kind T on `connection`, in order.
  template <class T>
  [[nodiscard]] std::vector<T> all(std::size_t connection) const {
    // The result is a copy taken under the lock, so the caller can keep using it after the lock is
    // released.
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& r : records) {
      if (const auto* m = std::get_if<T>(&r.msg); m && r.connection == connection) out.push_back(*m);
    }
    return out;
  }
};

// One connection: the reader records, the script plays; the connection ends when the
// client closes (or the script closes it).
struct FakeConnection {
  // Both timers are set to expire at the maximum time point, so a wait on them ends only when
  // cancelled; cancel is the wake-up signal.
  FakeConnection(Book& book_, std::size_t number_, transport::ReadHalf read, transport::WriteHalf write_)
      : book(book_), number(number_), reader(std::move(read)), write(std::move(write_)),
        arrived(reader.half().get_executor()), ended(reader.half().get_executor()) {
    arrived.expires_at(asio::steady_timer::time_point::max());
    ended.expires_at(asio::steady_timer::time_point::max());
  }

  Book& book;
  std::size_t number;
  transport::FrameReader reader;
  transport::WriteHalf write;
  asio::steady_timer arrived;  // cancelled on every recorded message
  asio::steady_timer ended;    // cancelled when the client is gone
  // Set once the reader ends without a StopReading step. play, play_video and serve_clipboard each
  // stop when they see it.
  bool client_gone = false;
  bool reading_stopped = false;  // a StopReading step closed the reader on purpose
  // The number of Hold steps reached so far; the last one is released once book.releases reaches
  // this count.
  std::size_t holds_passed = 0;
  std::size_t requests_served = 0;  // ClipboardRequests a ServeClipboard step answered
  // The video encoder of this connection, kept while size and chroma mode stay.
  std::optional<sw::CpuEncoder> encoder;
  // The Video step the encoder was last used for; its size and chroma decide whether the next step
  // can reuse the encoder.
  step::Video encoder_for;
  // Counts frames across every Video step on this connection. Each frame's id is this number plus
  // one.
  std::uint64_t frame_number = 0;
};

namespace {

// Reads client frames until one fails. Each frame's announced payload is read right away, so the
// next receive starts on a frame boundary.
asio::awaitable<void> record_messages(std::shared_ptr<FakeConnection> c) {
  for (;;) {
    auto msg = co_await transport::recv_frame<proto::ClientMsg>(c->reader);
    if (!msg) break;
    Recorded recorded{std::move(*msg), {}, c->number, wall_ms()};
    if (c->reader.payload_left > 0) {
      auto payload = co_await transport::read_payload(c->reader, c->reader.payload_left);
      if (!payload) break;
      recorded.payload.assign(payload->begin(), payload->end());
    }
    c->book.add(std::move(recorded));
    // A cancel with no wait pending does nothing, so every waiter re-checks the book after it
    // wakes rather than relying on a wake per message.
    c->arrived.cancel();
  }
  if (c->reading_stopped) co_return;  // the script goes on; its end ends the connection
  c->client_gone = true;
  // Wakes both timers, so any script step waiting on arrival and the final wait in
  // serve_connection all see client_gone.
  c->arrived.cancel();
  c->ended.cancel();
}

// For a socket, the send side is shut down first so the peer reads end of stream; a shutdown error
// is ignored.
void shut_write(transport::WriteHalf& write) {
  if (auto* socket = std::get_if<asio::generic::stream_protocol::socket>(&write.stream())) {
    std::error_code ec;
    socket->shutdown(asio::socket_base::shutdown_send, ec);
  }
  write.close();
}

// Returns a w*h BGRA frame. Counter draws the moving picture for this frame number; Quadrants
// fills four colours; Border draws a one-pixel white frame on black.
std::vector<std::uint8_t> paint(const step::Video& video, std::uint64_t frame) {
  const std::size_t w = video.width;
  const std::size_t h = video.height;
  std::vector<std::uint8_t> bgra(w * h * 4, 0);
  switch (video.pattern) {
    case step::Pattern::Counter:
      hypr::sim::paint_picture({bgra, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                static_cast<std::int32_t>(w * 4), 1},
                               hypr::sim::PictureMode::Moving, frame);
      break;
    case step::Pattern::Quadrants: {
      static constexpr std::uint8_t colours[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          // The left-right split moves with the frame number: with w=8 and frame 1, pixel x=3
          // reads as 4, which is at least 4, so it takes the right-hand colour. The bottom half
          // adds 2 to the index.
          const std::size_t q = ((x + frame) % w >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0);
          std::copy_n(colours[q], 3, &bgra[(y * w + x) * 4]);
        }
      }
      break;
    }
    case step::Pattern::Border:
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) std::fill_n(&bgra[(y * w + x) * 4], 3, 255);
        }
      }
      break;
  }
  // The patterns set only the three colour bytes, so alpha is made opaque here for every pixel.
  for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 0xFF;
  return bgra;
}

// Garbles an access unit past its first NAL header, so it cannot decode.
void garble(std::vector<std::uint8_t>& unit) {
  // XORs every byte from index 8 onward with 0xA5; a unit of 8 bytes or fewer is left unchanged.
  for (std::size_t i = std::min<std::size_t>(unit.size(), 8); i < unit.size(); ++i) unit[i] ^= 0xA5;
}

// Reuses the encoder only when the previous Video step had the same size and chroma; otherwise it
// builds a new one and forces the first frame to be a keyframe. Every chroma mode other than
// Single420 sets the encoder's second flag. It returns false when encoding or a write fails.
asio::awaitable<bool> play_video(std::shared_ptr<FakeConnection> c, const step::Video& video) {
  const bool same = c->encoder && c->encoder_for.width == video.width && c->encoder_for.height == video.height &&
                    c->encoder_for.chroma == video.chroma;
  if (!same) {
    auto made = sw::new_cpu_encoder(sw::EncoderConfig{video.width, video.height, 8'000'000, video.fps, 1000},
                                    video.chroma != proto::ChromaMode::Single420);
    if (!made) {
      std::fprintf(stderr, "fake server: %s\n", made.error().text().c_str());
      co_return false;
    }
    c->encoder = std::move(*made);
  }
  c->encoder_for = video;
  asio::steady_timer pace(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < video.count && !c->client_gone; ++i) {
    const std::uint64_t number = c->frame_number++;
    // keyframe_every counts from the connection's frame number, so a value of 30 forces frames 0,
    // 30 and 60 of the connection, not of this step.
    const bool force = (i == 0 && !same) || (video.keyframe_every > 0 && number % video.keyframe_every == 0);
    auto encoded = sw::encode_cpu_frame(*c->encoder, paint(video, number), force);
    if (!encoded) {
      std::fprintf(stderr, "fake server: %s\n", encoded.error().text().c_str());
      co_return false;
    }
    // corrupt is compared with i, the index within this step, so corrupt=0 garbles this step's
    // first frame.
    if (video.corrupt && *video.corrupt == i) garble(encoded->main);
    SentFrame sent{number + 1, encoded->main, encoded->aux, encoded->keyframe, wall_ms()};
    // The timestamp is number × 1,000,000 / fps, so frame 3 at 60 fps gives 50000. An fps of 0 is
    // treated as 1, which avoids dividing by zero.
    proto::ServerMsg::VideoFrame frame{sent.frame_id, number * 1'000'000 / std::max(video.fps, 1u), sent.keyframe, {},
                                       static_cast<std::uint32_t>(sent.main.size()),
                                       static_cast<std::uint32_t>(sent.aux ? sent.aux->size() : 0)};
    {
      std::lock_guard lock(c->book.mutex);
      // The frame is logged before it is sent, so it appears in sent_frames even if the write then
      // fails.
      c->book.sent.push_back(sent);
    }
    std::vector<std::span<const std::uint8_t>> slices{sent.main};
    if (sent.aux) slices.emplace_back(*sent.aux);
    if (!co_await transport::send_frame(c->write, proto::ServerMsg{frame}, slices)) co_return false;
    // Deadlines advance from the start time rather than from each send, so slow sends do not push
    // later frames further back.
    next += std::chrono::microseconds(1'000'000 / std::max(video.fps, 1u));
    pace.expires_at(next);
    co_await pace.async_wait(use_tuple);
  }
  co_return true;
}

// Until the next client message arrives (or the client goes).
asio::awaitable<void> next_arrival(const std::shared_ptr<FakeConnection>& c) {
  // Re-armed before every wait, because a cancel leaves the timer expired. It wakes on any
  // recorded message, on the client leaving, or on release().
  c->arrived.expires_at(asio::steady_timer::time_point::max());
  co_await c->arrived.async_wait(use_tuple);
}

// False when a write failed.
asio::awaitable<bool> serve_clipboard(std::shared_ptr<FakeConnection> c, std::uint64_t len) {
  // The nth ServeClipboard step on a connection answers the nth ClipboardRequest on that
  // connection, waiting until that many requests have arrived.
  const std::size_t asked = ++c->requests_served;
  std::vector<proto::ClipboardRequest> requests;
  while (!c->client_gone && (requests = c->book.all<proto::ClipboardRequest>(c->number)).size() < asked) {
    co_await next_arrival(c);
  }
  // If the client left before making the request, nothing is sent; this counts as success, not a
  // write failure.
  if (requests.size() < asked) co_return true;
  const std::uint32_t id = requests[asked - 1].id;
  const std::vector<std::uint8_t> bytes(clipboard::MAX_CHUNK_LEN, 'a');
  clipboard::InFlightWindow window;
  // Sends chunks of MAX_CHUNK_LEN 'a' bytes, with at most MAX_CHUNKS_IN_FLIGHT unacknowledged.
  // Each pass re-reads the recorded acks, and the loop stops early on an abort for this id or when
  // the client goes.
  for (bool done = false; !done;) {
    const auto aborts = c->book.all<proto::ClipboardAbort>(c->number);
    if (c->client_gone || std::any_of(aborts.begin(), aborts.end(), [&](const auto& a) { return a.id == id; })) {
      co_return true;
    }
    for (const auto& ack : c->book.all<proto::ClipboardAck>(c->number)) {
      if (ack.id == id) (void)clipboard::record_ack(window, ack.received);
    }
    if (window.in_flight() >= clipboard::MAX_CHUNKS_IN_FLIGHT) {
      co_await next_arrival(c);
      continue;
    }
    // The final message always has n = 0 and done set, with no payload. A transfer of 2.5 chunks
    // sends full, full, half, then an empty done message, and len 0 sends only the empty done
    // message.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(clipboard::MAX_CHUNK_LEN, len - window.sent));
    done = n == 0;
    const std::span<const std::uint8_t> slices[1] = {std::span(bytes).first(n)};
    const proto::ServerMsg data{proto::ClipboardData{id, window.sent, n, done}};
    if (!co_await transport::send_frame(c->write, data, done ? transport::Chunks{} : transport::Chunks(slices))) {
      co_return false;
    }
    clipboard::record_sent(window, n);
  }
  co_return true;
}

// Runs the steps in order. It returns early when the client has gone or a write fails; otherwise
// serve_connection waits for the client afterwards.
asio::awaitable<void> play(std::shared_ptr<FakeConnection> c, const Script& script) {
  for (const auto& step : script.steps) {
    if (c->client_gone) co_return;
    if (const auto* send = std::get_if<step::Send>(&step)) {
      const std::span<const std::uint8_t> slices[1] = {send->payload};
      auto sent = co_await transport::send_frame(
          c->write, send->msg, send->payload.empty() ? transport::Chunks{} : transport::Chunks(slices));
      if (!sent) co_return;
    } else if (const auto* body = std::get_if<step::SendBody>(&step)) {
      const std::span<const std::uint8_t> slices[1] = {body->payload};
      auto sent = co_await transport::send_frame_body(c->write, body->body, transport::Chunks(slices));
      if (!sent) co_return;
    } else if (const auto* wait = std::get_if<step::WaitFor>(&step)) {
      while (!c->client_gone && c->book.count(c->number, wait->type) < wait->count) co_await next_arrival(c);
    } else if (const auto* sleep = std::get_if<step::Sleep>(&step)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, sleep->duration);
      co_await timer.async_wait(use_tuple);
    } else if (std::holds_alternative<step::Close>(step)) {
      // Close shuts both directions and ends the script; the reader's failure then marks the
      // client gone.
      shut_write(c->write);
      c->reader.half().close();
      co_return;
    } else if (std::holds_alternative<step::HalfClose>(step)) {
      // HalfClose stops sending but keeps reading and playing the steps that follow.
      shut_write(c->write);
    } else if (std::holds_alternative<step::CloseRead>(step)) {
      c->reader.half().close();
      // Silent from here on, the stream left open until the server is stopped.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_tuple);
      co_return;
    } else if (std::holds_alternative<step::StopReading>(step)) {
      // Set before closing the reader, so record_messages returns without marking the client gone
      // and the script carries on.
      c->reading_stopped = true;
      c->reader.half().close();
    } else if (const auto* flood = std::get_if<step::Flood>(&step)) {
      const std::span<const std::uint8_t> slices[1] = {flood->send.payload};
      const auto chunks = flood->send.payload.empty() ? transport::Chunks{} : transport::Chunks(slices);
      for (std::uint64_t i = 0; i < flood->count && !c->client_gone; ++i) {
        if (!co_await transport::send_frame(c->write, flood->send.msg, chunks)) co_return;
      }
    } else if (const auto* serve = std::get_if<step::ServeClipboard>(&step)) {
      if (!co_await serve_clipboard(c, serve->len)) co_return;
    } else if (std::holds_alternative<step::Stall>(step)) {
      // Stall ends the script here; the remaining steps never run, and the connection stays open
      // until the client leaves.
      break;
    } else if (const auto* video = std::get_if<step::Video>(&step)) {
      if (!co_await play_video(c, *video)) co_return;
    } else if (std::holds_alternative<step::Hold>(step)) {
      // A Hold passes once release() has been called at least as many times as Holds reached; with
      // two Holds and one release, the first passes and the second waits.
      ++c->holds_passed;
      for (;;) {
        {
          std::lock_guard lock(c->book.mutex);
          if (c->book.releases >= c->holds_passed) break;
        }
        if (c->client_gone) co_return;
        co_await next_arrival(c);
      }
    }
  }
}

// Plays the script while recording; returns when the client has gone.
asio::awaitable<void> serve_connection(Book& book, const Script& script, transport::ReadHalf read,
                                       transport::WriteHalf write) {
  // Recorded as current so release() can wake this connection. The reader is spawned detached and
  // shares the connection through the shared_ptr, which keeps it alive until both coroutines
  // finish.
  auto c = std::make_shared<FakeConnection>(book, book.open_connection(), std::move(read), std::move(write));
  book.current = c;
  asio::co_spawn(co_await asio::this_coro::executor, record_messages(c), asio::detached);
  // After the script ends, the connection waits for the client to leave unless a StopReading step
  // ended the reading, and then it is marked closed.
  co_await play(c, script);
  while (!c->client_gone && !c->reading_stopped) co_await c->ended.async_wait(use_tuple);
  // Marking it closed wakes any wait_closed caller.
  book.close_connection(c->number);
}

// Serves one connection at a time: the next accept happens only after serve_connection returns. An
// accept error ends the loop, while a failed no_delay is ignored and a failed split drops that
// socket.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Book& book, const Script& script) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto halves = transport::split_tcp(std::move(socket));
    if (!halves) continue;
    co_await serve_connection(book, script, std::move(halves->read), std::move(halves->write));
  }
}

}  // namespace

// The io_context gets a concurrency hint of 1, and every coroutine runs on the single thread that
// calls run.
struct FakeServer::Impl {
  Script script;
  Book book;
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
};

FakeServer::FakeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeServer::~FakeServer() {
  // The stop is posted, so it runs on the server thread itself, before that thread is joined.
  asio::post(impl_->io, [this] { impl_->io.stop(); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

tl::expected<std::unique_ptr<FakeServer>, std::string> FakeServer::listen(Script script, const std::string& address,
                                                                          std::optional<std::filesystem::path> record) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  if (record) {
    impl->book.file.emplace(*record, std::ios::app);
    if (!*impl->book.file) return tl::unexpected("cannot write " + record->string());
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return tl::unexpected("expected HOST:PORT, got " + address);
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) return tl::unexpected("bad address " + address);
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected("cannot listen on " + address + ": " + ec.message());
  auto* raw = impl.get();
  // The accept loop is spawned before the thread starts running io. raw stays valid because the
  // Impl moves into the FakeServer by pointer and never moves in memory.
  asio::co_spawn(raw->io, accept_loop(raw->acceptor, raw->book, raw->script), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<FakeServer>(new FakeServer(std::move(impl)));
}

// Asks the bound acceptor, which gives the real port when 0 was asked for.
std::uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// Counts every connection opened so far, including those already closed.
std::size_t FakeServer::connections() const {
  std::lock_guard lock(impl_->book.mutex);
  return impl_->book.closed.size();
}

std::vector<SentFrame> FakeServer::sent_frames() const {
  std::lock_guard lock(impl_->book.mutex);
  return impl_->book.sent;
}

std::vector<Recorded> FakeServer::records() const {
  std::lock_guard lock(impl_->book.mutex);
  return impl_->book.records;
}

// Waits up to timeout for the count-th message of this type across all connections, and returns a
// copy of it or nullopt. A count of 0 never matches, since n is at least 1 when tested.
std::optional<Recorded> FakeServer::wait_for(std::string_view type, std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->book.mutex);
  std::optional<Recorded> found;
  impl_->book.changed.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->book.records) {
      if (type_name(r.msg) == type && ++n == count) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeServer::release() {
  {
    std::lock_guard lock(impl_->book.mutex);
    ++impl_->book.releases;
  }
  // The Hold check runs on the server thread, so the count is raised first and then a cancel is
  // posted. current may have expired by then, in which case there is nothing to wake.
  asio::post(impl_->io, [impl = impl_.get()] {
    if (auto c = impl->book.current.lock()) c->arrived.cancel();
  });
}

// Connection numbers start at 1. A number not yet opened counts as not closed, so the call waits
// out the full timeout.
bool FakeServer::wait_closed(std::size_t connection, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->book.mutex);
  return impl_->book.changed.wait_for(lock, timeout, [&] {
    return connection <= impl_->book.closed.size() && impl_->book.closed[connection - 1];
  });
}

int serve_stdio(const Script& script, const std::optional<std::filesystem::path>& record) {
  Book book;
  // The file is opened in append mode; if it cannot be opened, the function returns 1 before any
  // I/O.
  if (record) {
    book.file.emplace(*record, std::ios::app);
    if (!*book.file) {
      std::fprintf(stderr, "cannot write %s\n", record->c_str());
      return 1;
    }
  }
  asio::io_context io(1);
  auto halves = transport::stdio_halves(io.get_executor());
  if (!halves) {
    std::fprintf(stderr, "%s\n", halves.error().text().c_str());
    return 1;
  }
  // The halves must be the only holders of the streams, or closing them would not end
  // the client's read.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // Runs a single connection on standard input and output with the same Book used by the TCP
  // server.
  asio::co_spawn(io, serve_connection(book, script, std::move(halves->read), std::move(halves->write)),
                 asio::detached);
  // run returns once no work remains, which needs both the script and the reader to have finished.
  io.run();
  return 0;
}

}  // namespace ovrin::testing
