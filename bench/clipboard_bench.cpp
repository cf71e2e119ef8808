// Clipboard file transfer between two processes over loopback TCP, through the real frame
// writer and reader: the receiving side (side 1) pastes a file list into a spool while
// the offering side (side 0, this program re-run with --serve) serves it.
//
//   clipboard_bench [--size-mib N] [--dir-tmpfs D] [--dir-disk D]
//
// Prints, per filesystem of the spool (tmpfs and disk): MiB/s next to a plain
// `cat file > socket` copy into a file on the same filesystem, CPU s/GiB per side, peak
// RSS at 64 MiB and at the full size, SHA-256 equality and message counts; then
// 10000 x 4 KiB files per second, and MiB/s through throttle-relay at 20 and 50 ms
// round trip next to the ceiling of one window (1 MiB) per round trip.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ovrin-clipboard/files.hpp>
#include <ovrin-clipboard/receive.hpp>
#include <ovrin-clipboard/serve.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-transport/messages.hpp>
#include <throttle-relay/relay.hpp>

namespace {

using namespace ovrin;
using namespace ovrin::transport;
using namespace ovrin::async;
using namespace ovrin::clipboard;
namespace fs = std::filesystem;
using proto::ClipboardMsg;
using Clock = std::chrono::steady_clock;

// Sums user and system CPU time of this whole process, in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Returns VmHWM, the peak resident set in KiB, or 0 when the line is absent.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writing 5 to clear_refs resets the peak RSS, so a later VmHWM covers only what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs sha256sum on the single-quoted path and returns its 64-character hex digest. Any failure
// returns an empty string.
std::string sha256(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char digest[65] = {};
  if (pipe == nullptr || std::fscanf(pipe, "%64s", digest) != 1) digest[0] = '\0';
  if (pipe != nullptr) ::pclose(pipe);
  return digest;
}

// The fixed seed makes every file of a given size identical across runs. Blocks hold up to 2^17
// words (1 MiB), and the last write is trimmed. For example, 4096 bytes use a 512-word block
// written once.
void write_random(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(std::min<std::uint64_t>(std::uint64_t{1} << 17, (bytes + 7) / 8));
  for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, bytes - done)));
  }
}

struct Counts {
  std::uint64_t data = 0;
  std::uint64_t acks = 0;
  std::uint64_t aborts = 0;
};

// One side's connection: its engine, the task writing its outgoing channel and the
// task reading the peer's messages.
template <class Own, class Peer>
struct Connection {
  // The engine writes outgoing items into a channel that the writer task drains onto the socket,
  // while the reader task feeds peer messages into the engine. The tasks keep references to the
  // counts and on_request members, so a Connection must stay in place while they run.
  Connection(asio::io_context& io, asio::ip::tcp::socket socket, std::uint32_t side) {
    auto halves = split_tcp(std::move(socket)).value();
    auto channel = new_clipboard_channel(io.get_executor());
    engine = new_clipboard_engine(std::move(channel.sender), side, io.get_executor());
    writer = spawn_local(io.get_executor(), write_loop(std::move(channel.receiver), std::move(halves.write), counts));
    reader = spawn_local(io.get_executor(), read_loop(std::move(halves.read), engine, counts, on_request));
  }

  // Counts Acks and Aborts as they are sent, converts each item to this side's wire message type,
  // and sends its payload as one chunk, or none when it is empty. The loop ends when the channel
  // closes or a send fails.
  static asio::awaitable<void> write_loop(BoundedReceiver<OutgoingItem> outgoing, WriteHalf half, Counts& counts) {
    while (auto item = co_await outgoing.recv()) {
      counts.acks += std::holds_alternative<ClipboardMsg::Ack>(item->msg);
      counts.aborts += std::holds_alternative<ClipboardMsg::Abort>(item->msg);
      const std::span<const std::uint8_t> slices[] = {item->payload.span()};
      const Own wire = std::visit([](auto& m) { return Own{m}; }, static_cast<ClipboardMsg::variant&>(item->msg));
      const Chunks chunks = item->payload.empty() ? Chunks{} : Chunks(slices);
      if (!co_await send_frame(half, wire, chunks)) co_return;
    }
  }

  // Decodes the peer's message type and keeps only the alternatives that convert to ClipboardMsg;
  // the rest are skipped. A Data message is followed by data_len payload bytes, which are read
  // here before the engine sees the message.
  static asio::awaitable<void> read_loop(ReadHalf half, EngineRef engine, Counts& counts,
                                         std::function<void(const proto::ClipboardRequest&)>& on_request) {
    FrameReader reader(std::move(half));
    for (;;) {
      auto msg = co_await recv_frame<Peer>(reader);
      if (!msg) co_return;
      std::optional<ClipboardMsg> clip;
      std::visit([&](auto& m) {
        if constexpr (std::is_constructible_v<ClipboardMsg, decltype(m)>) clip.emplace(m);
      }, static_cast<typename Peer::variant&>(*msg));
      if (!clip) continue;
      Bytes payload;
      if (auto* data = std::get_if<ClipboardMsg::Data>(&*clip)) {
        ++counts.data;
        auto bytes = co_await read_payload(reader, data->data_len);
        if (!bytes) co_return;
        payload = std::move(*bytes);
      }
      counts.aborts += std::holds_alternative<ClipboardMsg::Abort>(*clip);
      auto left = handle_clipboard_message(engine, std::move(*clip), std::move(payload));
      // Requests that the engine hands back go to on_request. The receiving side leaves it empty,
      // so they are dropped there.
      if (left && std::holds_alternative<proto::ClipboardRequest>(*left) && on_request) {
        on_request(std::get<proto::ClipboardRequest>(*left));
      }
    }
  }

  EngineRef engine;
  Counts counts;
  std::function<void(const proto::ClipboardRequest&)> on_request;
  TaskHandle writer;
  TaskHandle reader;
};

// The offering side: serves the given paths by index until the peer hangs up, then
// prints its CPU time and peak RSS.
int serve_main(const std::vector<std::string>& paths) {
  // Listens on an ephemeral loopback port and announces it on standard output, where start_server
  // waits for the "port N" line.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  auto socket = acceptor.accept();
  socket.set_option(asio::ip::tcp::no_delay(true));
  // The offer is built from the same path list the receiving side uses, so request indices refer
  // to the same files.
  auto offer = build_file_offer(paths).value();
  Connection<proto::ClientMsg, proto::ServerMsg> connection(io, std::move(socket), 0);
  // Each request names a file by index. at throws on an index outside the offer.
  connection.on_request = [&](const proto::ClipboardRequest& request) {
    const auto index = std::get<proto::ClipboardItem::File>(request.item).index;
    start_serving(connection.engine, request.id, open_offered_file(offer.local_paths.at(index)).value());
  };
  const double cpu0 = cpu_seconds();
  while (!connection.reader.finished()) io.run_one();
  connection.writer.cancel();
  io.run();
  // paste reads this line after the transfer; its CPU time covers everything after the connection
  // was set up.
  std::printf("cpu %.3f hwm %ld\n", cpu_seconds() - cpu0, peak_rss_kib());
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::uint16_t port = 0;
};

// Forks, points the child's standard output at a pipe, and re-runs this binary with --serve and
// the paths. The parent blocks until the port line arrives and aborts if it cannot parse it.
Child start_server(const char* self, const std::vector<std::string>& paths) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(pipe_fds[1], 1);
    std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--serve")};
    for (const auto& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  child.out = ::fdopen(pipe_fds[0], "r");
  unsigned port = 0;
  if (std::fscanf(child.out, "port %u", &port) != 1) std::abort();
  child.port = static_cast<std::uint16_t>(port);
  return child;
}

struct Run {
  double seconds = 0;
  double cpu_receiver = 0;
  double cpu_server = 0;
  long hwm_receiver = 0;
  long hwm_server = 0;
  Counts counts;
  bool ok = false;
  bool same = false;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// Pastes `paths` (served by a child process) into a spool under `spool_root`.
Run paste(const char* self, const std::vector<std::string>& paths, const fs::path& spool_root,
          std::optional<std::chrono::milliseconds> one_way_delay = std::nullopt, bool check = true) {
  Run run;
  auto child = start_server(self, paths);
  std::unique_ptr<ovrin::testing::Relay> relay;
  std::uint16_t port = child.port;
  if (one_way_delay) {
    ovrin::testing::RelayOptions options;
    options.target_port = child.port;
    options.down.delay = *one_way_delay;
    options.up.delay = *one_way_delay;
    relay = ovrin::testing::Relay::start(options).value();
    port = relay->port();
  }
  ::setenv("OVRIN_CLIPBOARD_DIR", spool_root.c_str(), 1);
  auto offer = build_file_offer(paths).value();
  for (const auto& f : offer.files) run.bytes += f.size;
  run.files = offer.files.size();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto spool = prepare_spool_root().value();
  // The peak RSS is reset just before the transfer, so the receiver's high-water mark covers the
  // paste itself.
  reset_peak_rss();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  {
    Connection<proto::ServerMsg, proto::ClientMsg> connection(io, std::move(socket), 1);
    auto state = std::make_shared<PasteState>(io.get_executor());
    // The consumer end goes to receive_file_list. The other end, with capacity 2, is drained and
    // discarded by the task below, so the receiver never waits on a full channel.
    auto [consumer, answers] = make_bounded_channel<Bytes>(io.get_executor(), 2);
    std::optional<TransferResult<void>> result;
    spawn_local(io.get_executor(), [](BoundedReceiver<Bytes> rx) -> asio::awaitable<void> {
      while (co_await rx.recv()) {
      }
    }(std::move(answers)));
    // The coroutine takes its inputs by value, apart from out, which refers to result in this
    // scope. That stays valid because the loop below runs until result is set.
    spawn_local(io.get_executor(), [](EngineRef engine, std::vector<proto::ClipboardFile> files,
                                      std::shared_ptr<PasteState> paste_state, std::shared_ptr<SpoolDir> dir,
                                      ChunkChannel tx, std::optional<TransferResult<void>>& out) -> asio::awaitable<void> {
      std::string mime = "text/uri-list";
      ProgressCounter counter;
      out = co_await receive_file_list(engine, 1, std::move(files), paste_state, dir, std::move(mime), std::move(tx),
                                       counter);
    }(connection.engine, offer.files, state, spool, std::move(consumer), result));
    while (!result) io.run_one();
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu_receiver = cpu_seconds() - cpu0;
    run.hwm_receiver = peak_rss_kib();
    // ok needs both a finished transfer and a success inside the TransferResult.
    run.ok = *result && result->has_value();
    if (!run.ok) std::fprintf(stderr, "paste failed: %s\n", result->error().text().c_str());
    run.counts = connection.counts;
    // Both tasks are cancelled and the context run to completion. Leaving the block then closes
    // the socket, which ends the serving child's loop.
    connection.reader.cancel();
    connection.writer.cancel();
    io.run();
  }
  if (relay) relay->stop();
  double cpu = 0;
  long hwm = 0;
  // The leading space in the format skips the newline left after the port line. The child writes
  // this line only after the socket above has closed.
  if (std::fscanf(child.out, " cpu %lf hwm %ld", &cpu, &hwm) == 2) {
    run.cpu_server = cpu;
    run.hwm_server = hwm;
  }
  ::fclose(child.out);
  ::waitpid(child.pid, nullptr, 0);
  // Compares the first source file with the copy of the same name in the spool. With check false
  // (the many-files run), same is simply true.
  run.same = !check || sha256(paths.front()) == sha256(spool->path() / fs::path(paths.front()).filename());
  return run;
}

// The anchor: `cat` writes the file into a socket, this process copies the socket into
// a file on the spool's filesystem.
double anchor_mib_s(const fs::path& source, const fs::path& target_dir) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execlp("cat", "cat", source.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(fds[1]);
  const auto target = target_dir / "anchor-copy";
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buffer(262144);
  std::uint64_t total = 0;
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) {
    // Repeats the write until the whole chunk is written, since write may be partial.
    for (ssize_t w = 0; w < n;) w += ::write(out, buffer.data() + w, static_cast<std::size_t>(n - w));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(out);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(target);
  return static_cast<double>(total) / (1 << 20) / secs;
}

// Source files live in a work directory under tmpfs: the big file of size_mib and a 64 MiB file,
// which is used for the RSS64 columns.
int bench_main(const char* self, std::uint64_t size_mib, const fs::path& tmpfs, const fs::path& disk) {
  const auto work = tmpfs / fmt::format("ovrin-clipboard-bench-{}", ::getpid());
  fs::create_directories(work / "src");
  const auto big = work / "src" / "big.bin";
  const auto small = work / "src" / "small.bin";
  write_random(big, size_mib << 20);
  write_random(small, std::uint64_t{64} << 20);
  const double gib = static_cast<double>(size_mib) / 1024.0;

  std::printf("clipboard file paste, %llu MiB random file, two processes over loopback TCP\n",
              static_cast<unsigned long long>(size_mib));
  std::printf("%-6s %9s %9s %6s %11s %11s %12s %12s %12s %12s %6s %s\n", "spool", "MiB/s", "cat MiB/s", "ratio",
              "recv CPU/GiB", "send CPU/GiB", "recv RSS64", "recv RSSfull", "send RSS64", "send RSSfull", "sha256",
              "Data/Ack/Abort");
  // Each filesystem gets the small paste, then the big paste into the same root, then the cat copy
  // into that root. create_directories makes sure the root exists for that copy.
  for (const auto& [name, base] : {std::pair{"tmpfs", tmpfs}, std::pair{"disk", disk}}) {
    const auto root = base / fmt::format("ovrin-clipboard-bench-spool-{}", ::getpid());
    const auto at64 = paste(self, {small.string()}, root);
    const auto full = paste(self, {big.string()}, root);
    fs::create_directories(root);
    const double anchor = anchor_mib_s(big, root);
    fs::remove_all(root);
    // Throughput, CPU per GiB and the message counts all come from the full-size run.
    const double mib_s = static_cast<double>(size_mib) / full.seconds;
    std::printf("%-6s %9.0f %9.0f %5.2fx %11.2fs %11.2fs %9.1f MiB %9.1f MiB %9.1f MiB %9.1f MiB %6s %llu/%llu/%llu\n",
                name, mib_s, anchor, mib_s / anchor, full.cpu_receiver / gib, full.cpu_server / gib,
                static_cast<double>(at64.hwm_receiver) / 1024, static_cast<double>(full.hwm_receiver) / 1024,
                static_cast<double>(at64.hwm_server) / 1024, static_cast<double>(full.hwm_server) / 1024,
                full.ok && full.same && at64.same ? "match" : "DIFFER",
                static_cast<unsigned long long>(full.counts.data), static_cast<unsigned long long>(full.counts.acks),
                static_cast<unsigned long long>(full.counts.aborts));
  }

  // Writes 10,000 files named 00000 to 09999, each of 4 KiB. Their paste skips the digest check.
  fs::create_directories(work / "many");
  std::vector<std::string> many_paths;
  for (int i = 0; i < 10000; ++i) {
    many_paths.push_back((work / "many" / fmt::format("{:05}", i)).string());
    write_random(many_paths.back(), 4096);
  }
  {
    const auto root = tmpfs / fmt::format("ovrin-clipboard-bench-spool-{}", ::getpid());
    const auto many = paste(self, many_paths, root, std::nullopt, false);
    fs::remove_all(root);
    std::printf("10000 x 4 KiB files: %.0f files/s (%s)\n", static_cast<double>(many.files) / many.seconds,
                many.ok ? "ok" : "FAILED");
  }

  // The one-way delays of 10 and 25 ms give round trips of 20 and 50 ms, on files of 256 and 128
  // MiB. With one 1 MiB window per round trip, the ceiling is 1000 / 20 = 50 MiB/s and 1000 / 50 =
  // 20 MiB/s.
  for (const int delay_ms : {10, 25}) {
    const auto root = tmpfs / fmt::format("ovrin-clipboard-bench-spool-{}", ::getpid());
    const std::uint64_t relay_mib = delay_ms == 10 ? 256 : 128;
    const auto file = work / "src" / "relay.bin";
    write_random(file, relay_mib << 20);
    const auto run = paste(self, {file.string()}, root, std::chrono::milliseconds(delay_ms));
    fs::remove_all(root);
    const double rtt = 2.0 * delay_ms;
    const double ceiling = 1000.0 / rtt;  // 1 MiB per round trip
    const double mib_s = static_cast<double>(relay_mib) / run.seconds;
    std::printf("throttle-relay %2.0f ms RTT: %5.1f MiB/s, ceiling %4.1f MiB/s, %.2f of it (%s)\n", rtt, mib_s,
                ceiling, mib_s / ceiling, run.ok && run.same ? "sha256 match" : "FAILED");
  }
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In --serve mode this process is the offering child, and the remaining arguments are the paths
  // to serve.
  if (argc >= 2 && std::string(argv[1]) == "--serve") return serve_main({argv + 2, argv + argc});
  // Line buffering makes each row appear as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t size_mib = 1024;
  fs::path tmpfs = "/dev/shm";
  fs::path disk = fs::temp_directory_path();
  // The disk spool defaults to the temporary directory, except that a path starting with /tmp is
  // replaced by /var/tmp.
  if (disk.string().rfind("/tmp", 0) == 0) disk = "/var/tmp";
  // Options are read in name/value pairs. Unknown names are ignored, and so is a trailing name
  // without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    if (option == "--dir-tmpfs") tmpfs = argv[i + 1];
    if (option == "--dir-disk") disk = argv[i + 1];
  }
  return bench_main(argv[0], size_mib, tmpfs, disk);
}
