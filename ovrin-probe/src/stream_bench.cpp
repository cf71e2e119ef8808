/*
 * Connects to a streaming server, completes the handshake, then streams until a deadline while
 * measuring each video frame's arrival, latency and decode time, and finally prints a report. A
 * detached reader coroutine drains the socket into an unbounded channel, so reading goes on while
 * the main loop decodes. The reader and the loop share an Unread balance: the reader adds
 * held_bytes for each item it queues and the loop subtracts the same amount when it takes the
 * item. Each turn, the loop waits on the channel, a once-a-second ping timer and the deadline
 * timer. Each frame is decoded unless decoding is off, acknowledged, recorded into BenchStats and,
 * if asked, written as a CSV row.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <ovrin-log/escape.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/select.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "bench_stats.hpp"
#include "message_text.hpp"
#include "stream_client.hpp"
#include "stream_link.hpp"

// GCC 12 reports the frames of these coroutines as freed by another operator delete than
// the one that allocated them once it inlines their start; both are asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ovrin::probe {
namespace {

namespace proto = ovrin::proto;
namespace transport = ovrin::transport;
using asio::experimental::deferred;
using proto::ClientMsg;
using proto::ServerMsg;

// The largest picture size the probe announces in its greeting; kMaxHeight is the other half.
constexpr std::uint32_t kMaxWidth = 3840;
constexpr std::uint32_t kMaxHeight = 2160;
// Longer runs are refused: far beyond any benchmark, and an instant that far ahead could
// not be represented.
constexpr double kMaxSeconds = 1e9;

// One message of the server with the bitstreams it carried (empty for any other message).
struct ReaderItem {
  ServerMsg message;
  // Filled only for VideoFrame. The payloads that follow CursorShape and ClipboardData are read
  // but not kept.
  transport::Bytes main;
  transport::Bytes aux;
};

// Counts the struct itself as well as both payloads, so even messages without payload move the
// balance toward the limit. The run subtracts this same amount when it takes the item, so the
// balance falls back to zero once the queue is empty.
std::size_t held_bytes(const ReaderItem& item) { return sizeof(ReaderItem) + item.main.size() + item.aux.size(); }

// What the reader has queued and the run not yet taken. A server that floods the run with
// messages, or sends faster than it decodes for minutes, would have it grow without end;
// past the limit the run stops instead. A decoder that falls behind a real stream takes
// minutes to leave this much unread.
struct Unread {
  // 256 << 20 bytes, that is 256 MiB.
  static constexpr std::size_t kLimitBytes = std::size_t{256} << 20;

  std::size_t bytes = 0;
  // Set only by the reader; the run checks it after every wake-up of its loop.
  bool over_limit = false;
};

// Reads the socket independently of the run, so reading goes on while it decodes. A
// transport error or the server's end closes the channel and nothing more; so does
// passing the limit of unread items, which the run then reports.
asio::awaitable<void> stream_reader_task(transport::FrameReader reader, transport::UnboundedSender<ReaderItem> sender,
                                         std::shared_ptr<Unread> unread) {
  while (true) {
    auto message = co_await transport::recv_frame<ServerMsg>(reader);
    if (!message) co_return;
    ReaderItem item{std::move(*message), {}, {}};
    if (const auto* frame = std::get_if<ServerMsg::VideoFrame>(&item.message)) {
      // Both payloads follow the frame header in the order main then aux, and both must be read
      // before the next header, even when one is empty (length 0).
      auto main = co_await transport::read_payload(reader, frame->data_len);
      if (!main) co_return;
      auto aux = co_await transport::read_payload(reader, frame->aux_len);
      if (!aux) co_return;
      item.main = std::move(*main);
      item.aux = std::move(*aux);
    } else if (const auto* cursor = std::get_if<ServerMsg::CursorShape>(&item.message)) {
      // The cursor image is read only so the next header starts where expected; its bytes are
      // discarded.
      if (!co_await transport::read_payload(reader, cursor->argb_len)) co_return;
    } else if (const auto* data = std::get_if<proto::ClipboardData>(&item.message)) {
      if (!co_await transport::read_payload(reader, data->data_len)) co_return;
    }
    unread->bytes += held_bytes(item);
    // Checked before the send, so the item that crosses the limit is never queued.
    if (unread->bytes > Unread::kLimitBytes) {
      unread->over_limit = true;
      co_return;
    }
    if (!sender.send(std::move(item))) co_return;
  }
}

// Prints named progress points as milliseconds since the run's start. Each line is flushed at
// once, so an outside watcher sees it when it happens.
class Milestones {
 public:
  explicit Milestones(MonoInstant start) : start_(start) {}
  void print(const char* name) const {
    fmt::print(stdout, "MILESTONE {} {:.0f} ms\n", name, duration_ms(MonoClock::now() - start_));
    std::fflush(stdout);
  }

 private:
  MonoInstant start_;
};

// The per-frame CSV file, behind an 8192-byte buffer that is flushed when it closes.
class CsvFile {
 public:
  // Mode "w" truncates any existing file. The header is written at once, so a run without frames
  // still leaves a file with its header.
  static ProbeResult<CsvFile> create(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return tl::unexpected(ProbeError(std::strerror(errno)).context(path.string()));
    // Wrapped before anything else can fail, so the destructor closes the file on every early
    // return.
    CsvFile csv(file, path);
    // setvbuf has to come before any I/O on the stream, hence before the header write.
    std::setvbuf(file, nullptr, _IOFBF, 8192);
    if (auto header = csv.write(kCsvHeader); !header) return tl::unexpected(header.error());
    return csv;
  }
  // Leaves the source holding a null handle, so only one destructor closes the file.
  CsvFile(CsvFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}
  CsvFile& operator=(CsvFile&&) = delete;
  // fclose also flushes whatever the buffer still holds.
  ~CsvFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  ProbeResult<void> write(std::string_view text) {
    // A short count from fwrite signals failure, and errno is read right away for the message.
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      return tl::unexpected(ProbeError(std::strerror(errno)).context(path_.string()));
    }
    return {};
  }

 private:
  CsvFile(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  std::FILE* file_;
  std::filesystem::path path_;
};

asio::awaitable<ProbeResult<void>> stream_bench(const StreamBenchOptions& options) {
  // The start is taken before connecting, so connection and handshake time count against the
  // deadline and show in the milestones.
  const MonoInstant start = MonoClock::now();
  const Milestones milestones(start);
  auto link = co_await connect_stream(options.target.address);
  if (!link) co_return tl::unexpected(link.error());
  milestones.print("connected");
  auto ack = co_await greet(*link, kMaxWidth, kMaxHeight);
  if (!ack) co_return tl::unexpected(ack.error());
  milestones.print("hello_ack");
  auto config = co_await await_stream_config(*link);
  if (!config) co_return tl::unexpected(config.error());
  milestones.print("stream_config");
  StreamShape shape = shape_of(*config);
  fmt::print(stdout, "  connected: headless={} output={} stream {}x{} {}\n", ack->session.headless,
             ovrin::log::escape_controls(ack->session.output), shape.width, shape.height, chroma_name(shape.chroma));
  std::fflush(stdout);

  // A resize is sent only when both dimensions are given, with a scale of 1.0.
  if (options.width != 0 && options.height != 0) {
    auto sent = co_await send_client_msg(link->writer, ClientMsg::Resize{options.width, options.height, 1.0F});
    if (!sent) co_return sent;
  }
  // The GPU context is made even with decoding off; decoders are built from it here and again on
  // every change of shape.
  auto context = stream_gpu_context(options.target.cpu_tier, options.target.render_node);
  if (!context) co_return tl::unexpected(context.error());
  std::optional<ProbeDecoder> decoder;
  if (!options.no_decode) {
    auto made = stream_decoder(*context, shape);
    if (!made) co_return tl::unexpected(made.error());
    decoder.emplace(std::move(*made));
  }
  std::optional<CsvFile> csv;
  if (options.csv) {
    auto created = CsvFile::create(*options.csv);
    if (!created) co_return tl::unexpected(created.error());
    csv.emplace(std::move(*created));
  }

  auto executor = co_await asio::this_coro::executor;
  auto channel = transport::make_unbounded_channel<ReaderItem>(executor);
  auto unread = std::make_shared<Unread>();
  // Detached, the reader outlives this coroutine and stops only through its own exits: a failed
  // read, the unread limit, or a refused send.
  asio::co_spawn(executor, stream_reader_task(std::move(link->reader), std::move(channel.sender), unread),
                 asio::detached);
  // Writing stays with this coroutine, so pings, acks and the goodbye are all sent from one place.
  auto& writer = link->writer;

  // The seconds were already limited to 0..1e9 by run_stream_bench. For example, 10.0 puts the
  // deadline 10 s after start.
  const MonoInstant deadline = start + std::chrono::duration_cast<MonoClock::duration>(
                                           std::chrono::duration<double>(options.seconds));
  // Starting at start makes the ping timer already due on the first turn.
  MonoInstant next_ping = start;
  bool first_received = false;
  bool first_decoded = false;
  BenchStats stats(start);
  asio::steady_timer ping_timer(executor);
  asio::steady_timer deadline_timer(executor);

  while (MonoClock::now() < deadline) {
    // Both timers are re-armed on every turn. The deadline stays fixed while next_ping moves
    // forward.
    ping_timer.expires_at(next_ping);
    deadline_timer.expires_at(deadline);
    auto turn = co_await transport::select(channel.receiver.recv(), ping_timer.async_wait(deferred),
                                           deadline_timer.async_wait(deferred));
    // Checked before any branch: once over the limit, the reader has stopped and the channel would
    // only end, so the cause is reported here.
    if (unread->over_limit) {
      co_return fail(fmt::format("more than {} bytes of the server's messages are left unread", Unread::kLimitBytes));
    }
    if (turn.index() == 2) break;
    if (turn.index() == 1) {
      // Catches up on missed seconds in one go. If next_ping is T and the loop wakes at T+3.5 s,
      // pings go out for T, T+1, T+2 and T+3, and next_ping becomes T+4.
      while (next_ping <= MonoClock::now()) {
        auto sent = co_await send_client_msg(writer, ClientMsg::Ping{unix_time_ms()});
        if (!sent) co_return sent;
        next_ping += std::chrono::seconds(1);
      }
      continue;
    }
    // Index 0 is the channel's result, an exception pointer plus an optional item.
    auto& [error, item] = std::get<0>(turn);
    if (error) std::rethrow_exception(error);
    // An empty item means the channel has ended because the reader stopped; the run then finishes
    // and reports as if the deadline had come.
    if (!item) break;
    // Subtracts exactly what the reader added, so the balance counts only the items still queued.
    unread->bytes -= held_bytes(*item);
    // Every StreamConfig counts as a reconfiguration, but the decoder is rebuilt only when the
    // shape actually differs.
    if (auto* next = std::get_if<ServerMsg::StreamConfig>(&item->message)) {
      record_reconfig(stats, MonoClock::now());
      const StreamShape changed = shape_of(*next);
      if (changed != shape) {
        if (decoder) {
          // The new decoder is built first; if that fails, the run ends.
          auto made = stream_decoder(*context, changed);
          if (!made) co_return tl::unexpected(made.error());
          decoder.reset();
          decoder.emplace(std::move(*made));
        }
        // Clearing the previous arrival means the first frame of the new shape is not measured
        // against one of the old shape.
        stats.prev_arrival.reset();
      }
      shape = changed;
      milestones.print("reconfig");
      fmt::print(stdout, "  reconfig to {}x{} {} scale {} fps_cap {}\n", next->width, next->height,
                 chroma_name(next->chroma), next->scale_milli, next->fps_cap);
      std::fflush(stdout);
    } else if (auto* pong = std::get_if<ServerMsg::Pong>(&item->message)) {
      record_pong(stats, pong->t, pong->server_now_ms, unix_time_ms());
    } else if (auto* frame = std::get_if<ServerMsg::VideoFrame>(&item->message)) {
      FrameSample sample;
      sample.arrival = MonoClock::now();
      if (!first_received) {
        milestones.print("first_frame_received");
        first_received = true;
      }
      // Latency compares the frame's pts in microseconds with the local wall clock in
      // milliseconds.
      sample.latency_ms = receive_latency(stats, frame->pts_us, unix_time_ms());
      // Without a decoder, every frame counts as decoded. With one, a decode that yields no
      // picture counts as undecoded.
      sample.decoded = true;
      if (decoder) {
        const MonoInstant before = MonoClock::now();
        std::optional<std::span<const std::uint8_t>> aux;
        // An empty aux payload is passed as no aux stream at all.
        if (!item->aux.empty()) aux = item->aux.span();
        auto picture = decode_pair(*decoder, item->main.span(), aux);
        if (!picture) co_return tl::unexpected(picture.error());
        sample.decode_ms = duration_ms(MonoClock::now() - before);
        sample.decoded = picture->has_value();
      }
      // Sent after decoding, so the ack's timestamp includes the decode time.
      auto sent = co_await send_client_msg(writer, ClientMsg::FrameAck{frame->frame_id, unix_time_ms()});
      if (!sent) co_return sent;
      sample.keyframe = frame->keyframe;
      sample.frame_id = frame->frame_id;
      sample.bytes = item->main.size() + item->aux.size();
      record_frame(stats, sample, decoder.has_value());
      if (sample.decoded && !first_decoded) {
        milestones.print("first_frame_decoded");
        first_decoded = true;
      }
      if (csv) {
        // Written after record_frame, so the row is built from stats that already include this
        // frame.
        if (auto row = csv->write(csv_row(stats, sample)); !row) co_return row;
      }
    }
  }
  // The end is stamped before the goodbye, so sending it is not counted in the run's duration.
  stats.end = MonoClock::now();
  if (auto sent = co_await send_client_msg(writer, ClientMsg::Goodbye{}); !sent) co_return sent;
  // Closing flushes the CSV buffer before the report is printed.
  csv.reset();
  print_bench_report(stats, shape, decoder.has_value(), options.timeline);
  co_return ProbeResult<void>();
}

}  // namespace

ProbeResult<void> run_stream_bench(const StreamBenchOptions& options) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(options.seconds >= 0.0 && options.seconds <= kMaxSeconds)) {
    return fail(fmt::format("--seconds must lie between 0 and {:.0f}, not {}", kMaxSeconds, options.seconds));
  }
  return run_single_threaded([&] { return stream_bench(options); });
}

}  // namespace ovrin::probe
