/*
 * Runs helper processes for tests over pipes. ChildWithPipes spawns a program with its standard
 * input and output connected to the caller, reads newline-terminated lines against a deadline and
 * writes whole lines. PrivateBus starts a dbus-daemon on a unique abstract socket and keeps the
 * address it prints. NotificationService runs the notification-service program on that bus and
 * turns each output line into JSON: call events go into the calls_ queue, while any other event is
 * the answer to a command, so command() writes a line and waits for the next non-call event, and
 * next_call() and next_notify() hand out queued calls in arrival order.
 */
#include "notification-service/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace ovrin::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  fd::UniqueFd read;
  fd::UniqueFd write;
};

tl::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 places on its
  // standard input and output, since dup2 clears the flag on the duplicate.
  if (pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  return Pipe{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
}

}  // namespace

// The child reads from the first pipe's read end and writes to the second pipe's write end; the
// parent keeps only the opposite ends.
tl::expected<ChildWithPipes, std::string> ChildWithPipes::spawn(const std::vector<std::string>& argv) {
  auto in = make_pipe();
  auto out = make_pipe();
  if (!in) return tl::unexpected(in.error());
  if (!out) return tl::unexpected(out.error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));  // NOLINT: exec's signature
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]; it reports failure in its return value rather than
  // errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return tl::unexpected(fmt::format("{}: {}", argv[0], std::strerror(rc)));
  ChildWithPipes child;
  child.process_ = transport::ChildProcess(pid);
  child.stdin_ = std::move(in->write);
  child.stdout_ = std::move(out->read);
  return child;
}

// Keeps bytes after the first newline in buffered_ for the next call, so lines are never lost when
// one read returns several. Returns nothing on timeout, end of file or a read error.
std::optional<std::string> ChildWithPipes::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // Truncation to milliseconds means a remainder under 1 ms counts as expired, so poll is never
    // called with a zero timeout that would spin.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_.get(), POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    // A signal interrupting poll or read retries against the same deadline rather than ending the
    // wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(stdout_.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Loops because a pipe write may take only part of the text; returns false once a write fails,
// e.g. when the child has exited.
bool ChildWithPipes::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(stdin_.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

tl::expected<PrivateBus, std::string> PrivateBus::start() {
  // The daemon is killed, so it never removes a socket file: an abstract socket leaves
  // nothing in /tmp. Its name only has to be unique among the machine's running tests.
  const std::string socket_name = fmt::format("ovrin-notify-bus-{}-{}", ::getpid(), std::random_device{}());
  auto daemon = ChildWithPipes::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                                       "--address=unix:abstract=" + socket_name});
  if (!daemon) return tl::unexpected(daemon.error());
  // With --print-address the daemon's first output line is its bus address; ten seconds bounds the
  // wait if it fails to start.
  auto address = daemon->read_line(std::chrono::seconds(10));
  if (!address || address->empty()) return tl::unexpected(std::string("dbus-daemon printed no address"));
  return PrivateBus(std::move(*daemon), std::move(*address));
}

tl::expected<NotificationService, std::string> NotificationService::start(const PrivateBus& bus,
                                                                          ServiceOptions options) {
  // --plain-bodies makes the program leave "body-markup" out of its GetCapabilities answer.
  std::vector<std::string> argv{NOTIFICATION_SERVICE_PROGRAM, "--address", bus.address()};
  if (!options.body_markup) argv.emplace_back("--plain-bodies");
  auto process = ChildWithPipes::spawn(argv);
  if (!process) return tl::unexpected(process.error());
  NotificationService service(std::move(*process));
  // The program's first line must be the ready event, printed once it owns the bus name; anything
  // else or silence means startup failed.
  auto ready = service.next_event(std::chrono::seconds(10));
  if (!ready || (*ready)["event"] != "ready") {
    return tl::unexpected(std::string("the notification service did not start"));
  }
  return service;
}

// Lines that do not parse as JSON are skipped, so stray output from the child cannot end a wait
// early.
std::optional<nlohmann::json> NotificationService::read_line(Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = process_.read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (!event.is_discarded()) return event;
  }
}

// Calls that arrive while waiting are queued in calls_ instead of returned, so a command's answer
// can be found among them without losing any call.
std::optional<nlohmann::json> NotificationService::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto event = read_line(deadline);
    if (!event || (*event)["event"] != "call") return event;
    calls_.push_back(std::move(*event));
  }
}

// Serves queued calls first; a non-call event read here is dropped.
std::optional<nlohmann::json> NotificationService::next_call(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (calls_.empty()) {
    auto event = read_line(deadline);
    if (!event) return std::nullopt;
    // Answers to commands are read by the commands themselves; nothing else arrives unasked.
    if ((*event)["event"] == "call") calls_.push_back(std::move(*event));
  }
  nlohmann::json call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

// Any call other than Notify, such as GetCapabilities, is consumed and discarded while looking for
// the next Notify.
std::optional<nlohmann::json> NotificationService::next_notify(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto call = next_call(std::max(left, std::chrono::milliseconds(0)));
    if (!call || (*call)["method"] == "Notify") return call;
  }
}

// The answer is the next non-call event: "emitted" means the program did what was asked, "error"
// means it did not understand or could not do it.
tl::expected<void, std::string> NotificationService::command(const std::string& line) {
  if (!process_.write_line(line)) return tl::unexpected(std::string("the notification service is gone"));
  auto answer = next_event(std::chrono::seconds(10));
  if (!answer) return tl::unexpected(fmt::format("no answer to \"{}\"", line));
  if ((*answer)["event"] != "emitted") return tl::unexpected(fmt::format("refused: \"{}\"", line));
  return {};
}

tl::expected<void, std::string> NotificationService::action_invoked(std::uint32_t id, std::string_view key) {
  return command(fmt::format("action {} {}", id, key));
}

tl::expected<void, std::string> NotificationService::notification_closed(std::uint32_t id, std::uint32_t reason) {
  return command(fmt::format("closed {} {}", id, reason));
}

tl::expected<void, std::string> NotificationService::refuse_next_notify() { return command("refuse-next"); }

tl::expected<void, std::string> NotificationService::bad_signal(std::string_view member) {
  return command(fmt::format("bad-signal {}", member));
}

}  // namespace ovrin::testing
