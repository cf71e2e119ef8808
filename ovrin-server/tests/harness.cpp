// The protocol client of the tests (with clipboard_peer.cpp, the coroutine files of the tests).

#include "harness.hpp"
#include "harness_impl.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-transport/child.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/select.hpp>
#include <ovrin-transport/ssh.hpp>
#include <ovrin-transport/stream.hpp>

namespace ovrin::server::testing {

std::string server_path() { return OVRIN_SERVER_PATH; }

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string rather
// than an error, so callers such as log() and describe_state() see "nothing written yet" instead
// of failing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The event loop is held by shared pointer so that a Client made by over_stdio can share it and
// keep it alive after this process object is moved or destroyed; exit_code caches the status
// because a reaped child cannot be waited for a second time.
struct ServerProcess::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::optional<transport::PipedChild> child;
  std::filesystem::path log;
  std::optional<int> exit_code;
};

ServerProcess::ServerProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerProcess::ServerProcess(ServerProcess&&) noexcept = default;
ServerProcess& ServerProcess::operator=(ServerProcess&&) noexcept = default;
ServerProcess::~ServerProcess() = default;  // the child handle kills and reaps

// The shell sees the program as $0 and the server arguments as $@, so with args {"--stdio"} the
// command becomes /bin/sh -c 'exec "$0" "$@" 2>>"LOG"' PROGRAM --stdio; standard error is appended
// to the log, and standard output, when redirected, truncates its target.
tl::expected<ServerProcess, std::string> ServerProcess::start(const std::vector<std::string>& args,
                                                              const std::filesystem::path& log,
                                                              const std::optional<std::filesystem::path>& stdout_to,
                                                              const std::string& program) {
  auto impl = std::make_unique<Impl>();
  impl->log = log;
  // The shell only redirects and then becomes the server.
  std::string script = "exec \"$0\" \"$@\" 2>>\"" + log.string() + "\"";
  if (stdout_to) script += " >\"" + stdout_to->string() + "\"";
  std::vector<std::string> argv{"/bin/sh", "-c", script, program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets piped standard input and output on this process's own event loop; over_stdio
  // later takes those pipe halves.
  auto child = transport::spawn_piped(impl->io->get_executor(), argv);
  if (!child) return tl::unexpected(child.error().text());
  impl->child.emplace(std::move(*child));
  return ServerProcess(std::move(impl));
}

pid_t ServerProcess::pid() const { return impl_->child->process.pid(); }

// A cached exit code is returned at once; otherwise the child is polled every 5 ms without
// blocking until it is reaped or the deadline passes.
std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (impl_->exit_code) return impl_->exit_code;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = impl_->child->process.try_wait()) {
      // A normal exit keeps its code, while a death by signal becomes the negated signal number,
      // so a SIGKILL (9) reads as -9.
      impl_->exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
      return impl_->exit_code;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ServerProcess::signal(int signal_number) const {
  // Once reaped the process has no id (-1), and kill(-1, ...) would signal every process.
  if (pid() > 0) ::kill(pid(), signal_number);
}

// Polls the kernel's per-process status file every 2 ms; if the file cannot be read, for example
// once the process is gone, no line matches and the call returns false at the deadline.
bool ServerProcess::catches(int signal_number, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto status_path = "/proc/" + std::to_string(pid()) + "/status";
  // SigCgt is a hexadecimal mask in which signal n is bit n-1, so SIGTERM (15) checks the bit 1 <<
  // 14, that is 0x4000.
  const std::uint64_t bit = std::uint64_t{1} << (signal_number - 1);
  for (;;) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
      // substr(7) drops the "SigCgt:" prefix, and stoull skips the tab before the hex digits.
      if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string ServerProcess::log() const { return read_text(impl_->log); }

// Every figure is read again from /proc at the moment of the call; each unreadable piece shows up
// as "?" or an empty field rather than failing the description.
std::string ServerProcess::describe_state() const {
  if (pid() <= 0) return "the process has exited";
  const std::filesystem::path proc = "/proc/" + std::to_string(pid());
  std::error_code ec;
  const auto program = std::filesystem::read_symlink(proc / "exe", ec);
  std::ostringstream out;
  out << "process " << pid() << " runs " << (ec ? "?" : program.string());
  for (std::filesystem::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    // stat: "tid (name) state ..."; the name may hold spaces and parentheses.
    const auto stat = read_text(it->path() / "stat");
    const auto name_end = stat.rfind(')');
    const auto name_start = stat.find('(');
    // A thread whose stat text cannot be parsed, or has no state letter after the ") ", is skipped
    // rather than reported.
    if (name_end == std::string::npos || name_start == std::string::npos || name_end + 2 >= stat.size()) continue;
    // schedstat: nanoseconds on a CPU, nanoseconds waiting to run, time slices.
    std::istringstream sched(read_text(it->path() / "schedstat"));
    double on_cpu_ns = 0;
    double waiting_ns = 0;
    sched >> on_cpu_ns >> waiting_ns;
    const auto name = stat.substr(name_start + 1, name_end - name_start - 1);
    // The state letter sits two characters past the last ')', after the space; wchan names the
    // kernel function the thread sleeps in, and the schedstat nanoseconds are printed as seconds.
    out << "; thread " << it->path().filename().string() << " (" << name << ") state " << stat[name_end + 2]
        << " in " << read_text(it->path() / "wchan") << ", on a CPU " << on_cpu_ns / 1e9 << " s, waiting to run "
        << waiting_ns / 1e9 << " s";
  }
  return out.str();
}

std::optional<std::uint16_t> ServerProcess::listen_port() const {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = log();
    const auto at = text.find("local=127.0.0.1:");
    if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoul(text.substr(at + 16)));
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

namespace {

// co_spawn with a completion handler captures either the coroutine's value or its exception;
// restart is needed because a context whose run() has returned stays stopped. run() returns only
// once the context has no work left, so anything else queued on the same context also runs to
// completion here.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

using RecvResult = tl::expected<Received, std::string>;

// The header message says how many payload bytes follow: a video frame's data plus aux lengths
// (1200 + 300 reads 1500 bytes), a cursor shape's ARGB length, or clipboard data's length; every
// other message has no payload.
asio::awaitable<RecvResult> recv_one(transport::FrameReader& reader) {
  auto message = co_await transport::recv_frame<proto::ServerMsg>(reader);
  if (!message) co_return tl::unexpected(message.error().text());
  std::uint32_t len = 0;
  if (auto* frame = std::get_if<proto::ServerMsg::VideoFrame>(&*message)) len = frame->data_len + frame->aux_len;
  if (auto* shape = std::get_if<proto::ServerMsg::CursorShape>(&*message)) len = shape->argb_len;
  if (auto* data = std::get_if<proto::ServerMsg::ClipboardData>(&*message)) len = data->data_len;
  Received received{std::move(*message), {}};
  if (len > 0) {
    auto payload = co_await transport::read_payload(reader, len);
    if (!payload) co_return tl::unexpected(payload.error().text());
    received.payload.assign(payload->begin(), payload->end());
  }
  co_return received;
}

asio::awaitable<RecvResult> recv_within(transport::FrameReader& reader, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The receive races the timer; the result's index tells which finished first, index 1 being the
  // timer.
  auto r = co_await transport::select(recv_one(reader), timer.async_wait(asio::experimental::deferred));
  if (r.index() == 1) co_return tl::unexpected(std::string("timed out"));
  auto& [error, result] = std::get<0>(r);
  // An exception thrown inside recv_one is carried out through the select and rethrown here, so it
  // reaches run() and then the caller.
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace

// Moves the pipe halves out of the server's child, reading the server's standard output and
// writing its standard input; because the halves are moved, this can be done only once for each
// server.
Client Client::over_stdio(ServerProcess& server) {
  auto& child = *server.impl_->child;
  auto impl = std::make_unique<Impl>(std::move(child.stdout_half), std::move(child.stdin_half));
  // The halves belong to the server process's event loop; keep it alive with them.
  impl->io = server.impl_->io;
  return Client(std::move(impl));
}

tl::expected<Client, std::string> Client::connect_tcp(std::uint16_t port) {
  auto io = std::make_shared<asio::io_context>();
  asio::ip::tcp::socket socket(*io);
  std::error_code ec;
  // The connect is blocking and synchronous; a refused or unreachable port comes back as the
  // error's message text.
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return tl::unexpected(ec.message());
  // As the desktop client does: small messages go out at once.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto halves = transport::split_tcp(std::move(socket));
  if (!halves) return tl::unexpected(halves.error().text());
  auto impl = std::make_unique<Impl>(std::move(halves->read), std::move(halves->write));
  impl->io = std::move(io);
  return Client(std::move(impl));
}

tl::expected<Client, std::string> Client::over_ssh(const std::string& destination, std::vector<std::string> ssh_args,
                                                   const std::string& server, std::vector<std::string> server_args) {
  auto io = std::make_shared<asio::io_context>();
  transport::SshTarget target;
  target.destination = destination;
  target.server = server;
  target.server_args = std::move(server_args);
  target.ssh_args = std::move(ssh_args);
  auto connection = transport::spawn_ssh(io->get_executor(), target);
  if (!connection) return tl::unexpected(connection.error().text());
  auto impl = std::make_unique<Impl>(std::move(connection->read), std::move(connection->write));
  // The ssh child process is kept in the client, so it lives exactly as long as the connection it
  // carries.
  impl->ssh.emplace(std::move(connection->child));
  impl->io = std::move(io);
  return Client(std::move(impl));
}

// An empty payload sends the message alone with no extra chunk; a failure is kept as the text that
// last_error() returns.
bool Client::send(const proto::ClientMsg& message, std::span<const std::uint8_t> payload) {
  std::vector<std::span<const std::uint8_t>> chunks;
  if (!payload.empty()) chunks.push_back(payload);
  auto sent = run(*impl_->io, transport::send_frame(impl_->write, message, chunks));
  if (!sent) impl_->error = sent.error().text();
  return sent.has_value();
}

bool Client::send_body(std::span<const std::uint8_t> body) {
  auto sent = run(*impl_->io, transport::send_frame_body(impl_->write, body));
  if (!sent) impl_->error = sent.error().text();
  return sent.has_value();
}

// The error string covers time-outs ("timed out") as well as transport errors, and each failure
// overwrites the previous one.
std::optional<Received> Client::recv(std::chrono::milliseconds timeout) {
  auto got = run(*impl_->io, recv_within(impl_->reader, timeout));
  if (!got) {
    impl_->error = got.error();
    return std::nullopt;
  }
  return std::move(*got);
}

// Messages that arrive are read and discarded; only a receive failure ends the loop.
bool Client::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      // Only a closed connection, or an I/O error (a text starting with "io:"), counts as closed;
      // a time-out gives false.
      return impl_->error == "connection closed" || impl_->error.rfind("io:", 0) == 0;
    }
  }
  return false;
}

void Client::close_read_side() { impl_->reader.half().close(); }

void Client::drop() {
  close_read_side();
  impl_->write.close();
}

void Client::reset() {
  const int fd = impl_->reader.half().stream().native_handle();
  // A reset discards what the kernel has not sent yet: wait until the server's side holds
  // every byte sent.
  const auto deadline = std::chrono::steady_clock::now() + kDueLimit;
  int unsent = 0;
  // TIOCOUTQ reports the bytes still in this socket's send queue; the wait ends when that queue is
  // empty, when the ioctl fails, or when kDueLimit has passed.
  while (::ioctl(fd, TIOCOUTQ, &unsent) == 0 && unsent > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // A linger time of zero with lingering turned on makes the close that follows send a reset
  // instead of an orderly shutdown.
  const ::linger abort_on_close{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  drop();
}

const std::string& Client::last_error() const { return impl_->error; }

// Version 1, H264 only, up to 3840x2160, the given chroma modes, and the "lock-state" feature.
proto::ClientMsg::Hello good_hello(std::vector<proto::ChromaMode> chroma) {
  proto::ClientMsg::Hello hello;
  hello.version = 1;
  hello.caps.codecs = {proto::VideoCodec::H264};
  hello.caps.max_width = 3840;
  hello.caps.max_height = 2160;
  hello.caps.chroma = std::move(chroma);
  hello.caps.features = {"lock-state"};
  return hello;
}

tl::expected<ListeningServer, std::string> start_listening(std::vector<std::string> server_args,
                                                           const std::filesystem::path& log,
                                                           const std::string& program) {
  // Port 0 lets the system choose a free port; listen_port() then learns which one from the
  // server's log.
  server_args.insert(server_args.begin(), {"--listen", "127.0.0.1:0"});
  auto server = ServerProcess::start(server_args, log, std::nullopt, program);
  if (!server) return tl::unexpected(std::move(server.error()));
  const auto port = server->listen_port();
  // The whole server log goes into the error so that a failed start can be seen in the test's
  // failure message.
  if (!port) {
    std::string text = "no listening line: ";
    text += server->log();
    return tl::unexpected(std::move(text));
  }
  auto client = Client::connect_tcp(*port);
  if (!client) return tl::unexpected(std::move(client.error()));
  return ListeningServer{std::move(*server), std::move(*client)};
}

tl::expected<ListeningServer, std::string> start_server(Link link, std::vector<std::string> server_args,
                                                        const std::filesystem::path& log, const std::string& program) {
  if (link == Link::Tcp) return start_listening(std::move(server_args), log, program);
  // Over standard input and output there is nothing to connect to: the client takes the server's
  // pipes directly.
  server_args.insert(server_args.begin(), "--stdio");
  auto server = ServerProcess::start(server_args, log, std::nullopt, program);
  if (!server) return tl::unexpected(std::move(server.error()));
  auto client = Client::over_stdio(*server);
  return ListeningServer{std::move(*server), std::move(client)};
}

}  // namespace ovrin::server::testing
