// throttle-relay: the test relay as a program, for benchmarks and manual experiments.
//   throttle-relay --target 127.0.0.1:7000 --rate-down 5M --delay-ms 20
//   throttle-relay --target 127.0.0.1:7000 --schedule 0:50M,10:5M,20:50M
// Prints "listening on HOST:PORT" once it accepts connections; runs until SIGINT/SIGTERM.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <ovrin-log/log.hpp>

#include "throttle-relay/relay.hpp"
#include "throttle-relay/units.hpp"

namespace {

// Log target for the schedule's rate-change messages.
inline const ovrin::log::Target log_main{"throttle_relay::main"};

// One parsed HOST:PORT option value; the host text is passed on unresolved and Relay::start
// resolves it.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

tl::expected<HostPort, std::string> parse_host_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return tl::unexpected("expected HOST:PORT, got \"" + text + "\"");
  const auto port_text = text.substr(colon + 1);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stopped early (for "7000x" used is 4, not 5), so the out-of-range value 65536 routes
    // the text into the single range check below, as a thrown parse error does.
    if (used != port_text.size()) port = 65536;
  } catch (const std::exception&) {
    port = 65536;
  }
  if (port > 65535) return tl::unexpected("invalid port in \"" + text + "\"");
  return HostPort{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// Validates a CLI11 option value with one of the parsers above.
template <class Parse>
auto check_with(Parse parse) {
  // CLI11 treats an empty string from a check as success and shows any other string as the error,
  // so a parser's error message reaches the user unchanged.
  return [parse](const std::string& text) -> std::string {
    auto parsed = parse(text);
    return parsed ? std::string{} : parsed.error();
  };
}

// Formats a rate for the log, e.g. 5000000 gives "5.000 Mbit/s" and 0 gives "unlimited", matching
// the relay's meaning of a zero rate.
std::string rate_text(std::uint64_t bps) {
  return bps == 0 ? std::string("unlimited") : fmt::format("{:.3f} Mbit/s", static_cast<double>(bps) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  ovrin::log::init_from_env();
  CLI::App app{"Loopback TCP relay that emulates a rate-limited, delayed link"};
  std::string listen_text = "127.0.0.1:0";
  std::string target_text;
  std::string rate_down_text = "0";
  std::string rate_up_text = "0";
  double delay_ms = 0;
  // The 8 MiB default equals LinkSettings' default; 0 is turned into an unbounded queue further
  // down.
  std::uint64_t queue_bytes = std::size_t{8} << 20U;
  std::string schedule_text;
  app.add_option("--listen", listen_text, "Loopback HOST:PORT to accept on (port 0: any)")
      ->capture_default_str()->check(check_with(parse_host_port));
  app.add_option("--target", target_text, "HOST:PORT to relay to")->required()->check(check_with(parse_host_port));
  app.add_option("--rate-down", rate_down_text, "Target-to-client rate in bit/s (k/M/G suffixes, 0: unlimited)")
      ->capture_default_str()->check(check_with(ovrin::testing::parse_rate));
  app.add_option("--rate-up", rate_up_text, "Client-to-target rate in bit/s (k/M/G suffixes, 0: unlimited)")
      ->capture_default_str()->check(check_with(ovrin::testing::parse_rate));
  app.add_option("--delay-ms", delay_ms, "One-way delay of each direction in ms (round trip: twice this)")
      ->capture_default_str()->check(CLI::Range(0.0, 60000.0));
  app.add_option("--queue-bytes", queue_bytes, "Queue of each direction in bytes before the sender is held back (0: unbounded)")
      ->capture_default_str();
  app.add_option("--schedule", schedule_text,
                 "Down rate over time as seconds:rate steps from start, e.g. 0:50M,10:5M,20:50M")
      ->check(check_with(ovrin::testing::parse_schedule));
  // Returns from main on a parse or check failure (or after --help), so every check above has
  // passed beyond this point.
  CLI11_PARSE(app, argc, argv);

  // The same parsers already accepted these texts as checks, so dereferencing the results yields
  // values.
  const auto listen = *parse_host_port(listen_text);
  const auto target = *parse_host_port(target_text);
  std::vector<ovrin::testing::RateStep> schedule;
  if (!schedule_text.empty()) schedule = *ovrin::testing::parse_schedule(schedule_text);

  ovrin::testing::RelayOptions options;
  options.listen_host = listen.host;
  options.listen_port = listen.port;
  options.target_host = target.host;
  options.target_port = target.port;
  options.down.rate_bps = *ovrin::testing::parse_rate(rate_down_text);
  options.up.rate_bps = *ovrin::testing::parse_rate(rate_up_text);
  // Milliseconds become whole microseconds by truncation, e.g. 20.5 ms gives 20500 µs; both
  // directions get the same delay.
  options.down.delay = options.up.delay = std::chrono::microseconds(static_cast<std::int64_t>(delay_ms * 1000));
  const auto queue = queue_bytes == 0 ? std::nullopt : std::optional<std::size_t>(queue_bytes);
  options.down.queue_limit_bytes = options.up.queue_limit_bytes = queue;

  // Block the signals before the relay's thread starts so only sigtimedwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The relay's thread inherits this mask, so SIGINT and SIGTERM stay pending for sigtimedwait
  // below instead of ending the process with their default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto relay = ovrin::testing::Relay::start(options);
  if (!relay) {
    fmt::print(stderr, "throttle-relay: {}\n", relay.error().text());
    return 1;
  }
  // port() reports the port actually bound, which differs from the option when --listen asked for
  // port 0.
  fmt::print("listening on {}:{}\n", listen.host, (*relay)->port());
  // Flushed at once so a parent reading through a pipe sees the line without waiting for buffer
  // fill.
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  std::size_t next_step = 0;
  // Applies schedule steps in order; after applying one it loops straight back, so every step
  // whose time has already passed is applied at once, e.g. "0:50M,10:5M" sets 50M immediately and
  // then waits 10 s.
  for (;;) {
    // With no steps left, it simply waits an hour at a time for a signal.
    auto wait = std::chrono::nanoseconds(std::chrono::hours(1));
    if (next_step < schedule.size()) {
      const auto at = started + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::duration<double>(schedule[next_step].at_s));
      const auto now = std::chrono::steady_clock::now();
      if (at <= now) {
        (*relay)->set_rate(ovrin::testing::Direction::Down, schedule[next_step].rate_bps);
        log_main.info("down rate changed", ovrin::log::kv("rate", rate_text(schedule[next_step].rate_bps)));
        ++next_step;
        continue;
      }
      wait = at - now;
    }
    timespec timeout{};
    // Splits the wait into a timespec, e.g. 2.5 s gives tv_sec 2 and tv_nsec 500000000.
    timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
    // sigtimedwait returns the signal number on SIGINT or SIGTERM; on timeout or interruption it
    // returns -1 and the loop recomputes the next wait.
    if (sigtimedwait(&signals, nullptr, &timeout) > 0) break;
  }
  (*relay)->stop();
  // Read after stop() has joined the relay's thread, so the counters no longer change.
  const auto down = (*relay)->stats(ovrin::testing::Direction::Down);
  const auto up = (*relay)->stats(ovrin::testing::Direction::Up);
  fmt::print("connections {} down_bytes {} up_bytes {}\n", (*relay)->connections(), down.bytes_delivered,
             up.bytes_delivered);
  return 0;
}
