/*
 * Creates and tears down the private headless outputs of sessions on one Hyprland instance. A name
 * is claimed by taking an exclusive, non-blocking flock on a lock file under the runtime directory
 * and by checking that no listed monitor carries it. The output is then added, polled until the
 * compositor lists it, given its first mode, checked against what the compositor reports, and
 * given a keep-awake thread. The HeadlessOutput record holds the lock descriptor for its whole
 * life, so its destructor can remove the output before the lock is released. Every step is
 * blocking IPC or sleeping.
 */
#include "ovrin-server-desktop/headless_output.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <hypr-ipc/monitor_mode.hpp>
#include <hypr-ipc/queries.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps only the error's message text, not its code.
Failure io_failure(const std::error_code& ec) { return Failure(ec.message()); }

// "ovrin" under the runtime directory; missing parents are made with mode 0777 before the
// umask, as create_directories does.
tl::expected<fs::path, Failure> lock_dir() {
  auto runtime = hypr::ipc::runtime_dir();
  if (!runtime) return tl::unexpected(Failure::caused_by(runtime.error()));
  fs::path dir = *runtime / "ovrin";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_failure(ec).context("create the headless name locks' directory"));
  return dir;
}

// Matches the exact name only.
bool is_listed(const std::vector<hypr::ipc::Monitor>& monitors, const std::string& name) {
  return std::any_of(monitors.begin(), monitors.end(),
                     [&](const auto& m) { return m.name == name; });
}

// The lock file descriptor holds the flock; closing it releases the claim.
struct Claim {
  std::string name;
  fd::UniqueFd lock;
};

// The first free candidate: its lock taken and no monitor of its name listed.
tl::expected<Claim, Failure> claim_name(const hypr::ipc::HyprInstance& instance,
                                        const fs::path& dir) {
  // Candidates are tried in order from ovrin-1. The lock file name carries the instance signature,
  // so servers on different Hyprland instances never contend. For example, signature S and n = 2
  // give "S-ovrin-2.lock".
  for (int n = 1; n <= kHeadlessCandidates; ++n) {
    std::string name = fmt::format("ovrin-{}", n);
    const fs::path path = dir / fmt::format("{}-{}.lock", instance.signature, name);
    // A failed open ends the whole search rather than moving on to the next candidate.
    fd::UniqueFd lock(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!lock) {
      return tl::unexpected(io_failure(std::error_code(errno, std::system_category()))
                                .context(fmt::format("claim headless output name {}", name)));
    }
    // A lock held elsewhere moves on to the next candidate. The descriptor opened for it closes at
    // the end of the iteration.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    auto monitors = hypr::ipc::list_monitors(instance);
    if (!monitors) return tl::unexpected(Failure::caused_by(monitors.error()));
    // A name that is already listed but whose lock was free is skipped too. The lock just taken is
    // released as `lock` goes out of scope.
    if (is_listed(*monitors, name)) continue;
    return Claim{std::move(name), std::move(lock)};
  }
  return tl::unexpected(Failure("no free headless output name"));
}

// Listing errors are only logged and retried until the deadline. When the add request had timed
// out, the deadline failure is chained onto that timeout as its cause.
std::optional<Failure> wait_until_listed(const hypr::ipc::HyprInstance& instance,
                                         const std::string& name, Clock::time_point deadline,
                                         const std::optional<hypr::ipc::Error>& timed_out,
                                         std::chrono::milliseconds poll) {
  for (;;) {
    auto monitors = hypr::ipc::list_monitors(instance);
    if (!monitors) {
      log_session.debug("waiting for headless output discovery",
                        log::kv("error", monitors.error().text()));
    } else if (is_listed(*monitors, name)) {
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      Failure failure(
          fmt::format("headless output {} did not appear before the setup deadline", name));
      if (timed_out) {
        failure = Failure::caused_by(*timed_out)
                      .context("create headless output")
                      .context(failure.message());
      }
      return failure;
    }
    // The sleep never runs past the deadline. With poll at 200 ms and 50 ms left, it sleeps 50 ms
    // and then makes one last check.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(poll, deadline - now));
  }
}

// Polls until the output shows the requested size; takes the last size it was listed with
// when it never does.
std::optional<Failure> confirm_mode(const hypr::ipc::HyprInstance& instance, HeadlessOutput& out,
                                    std::uint32_t width, std::uint32_t height,
                                    const HeadlessSetupTimes& times) {
  // Waits at most confirm_polls × confirm_poll, which is 10 × 50 ms = 500 ms by default. A poll in
  // which the output is missing is skipped, but a listing error fails at once.
  std::optional<hypr::ipc::Monitor> last;
  for (int i = 0; i < times.confirm_polls; ++i) {
    std::this_thread::sleep_for(times.confirm_poll);
    auto monitors = hypr::ipc::list_monitors(instance);
    if (!monitors) return Failure::caused_by(monitors.error());
    const auto found = std::find_if(monitors->begin(), monitors->end(),
                                    [&](const auto& m) { return m.name == out.name(); });
    if (found == monitors->end()) continue;
    last = *found;
    if (found->width == width && found->height == height) break;
  }
  // Fails only when the output was missing from every poll.
  if (!last) return Failure("headless output vanished");
  // Odd sides are rounded down to even, for example 1365 becomes 1364. The scale is taken as the
  // compositor reports it.
  out.width = last->width & ~1u;
  out.height = last->height & ~1u;
  out.scale = last->scale;
  return std::nullopt;
}

}  // namespace

// Exchanging instance_ leaves the source without an instance, so its destructor sends no
// remove_output for the name this object now owns. Resetting the moved-from keeper destroys a
// handle whose shared_ is null, so that destructor returns at once.
HeadlessOutput::HeadlessOutput(HeadlessOutput&& other) noexcept
    : width(other.width),
      height(other.height),
      scale(other.scale),
      lock_(std::move(other.lock_)),
      keeper_(std::move(other.keeper_)),
      name_(std::move(other.name_)),
      instance_(std::exchange(other.instance_, std::nullopt)) {
  other.keeper_.reset();
}

// The keeper is stopped first, so it cannot switch the output's DPMS on while the output is being
// removed.
HeadlessOutput::~HeadlessOutput() {
  keeper_.reset();
  if (instance_) (void)hypr::ipc::remove_output(*instance_, name_);
  name_.clear();
  instance_.reset();
  lock_.reset();
}

// For example, 3841×2161 gives 1920×1080, 1001×701 gives 1000×700, and 100×100 gives 320×240.
std::pair<std::uint32_t, std::uint32_t> initial_headless_mode(
    const proto::ClientCaps& caps) noexcept {
  return {std::clamp(caps.max_width, 320u, 1920u) & ~1u,
          std::clamp(caps.max_height, 240u, 1080u) & ~1u};
}

// Claims a name, then adds the output, waits for it to be listed, sets and confirms the mode, and
// starts the keeper. Any failure before the record exists releases the claim's lock when `claim`
// is dropped.
tl::expected<HeadlessOutput, Failure> create_headless_output(
    const hypr::ipc::HyprInstance& instance, const proto::ClientCaps& caps,
    const HeadlessSetupTimes& times) {
  auto dir = lock_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  auto claim = claim_name(instance, *dir);
  if (!claim) return tl::unexpected(std::move(claim.error()));

  std::optional<hypr::ipc::Error> timed_out;
  // The short deadline is measured from before the request. After a timeout, the longer one is
  // measured again from the moment the timeout is seen.
  auto deadline = Clock::now() + times.after_ok;
  if (auto created = hypr::ipc::add_headless_output(instance, claim->name); !created) {
    // Any error other than a timeout fails before any record exists, so no removal is sent.
    if (!created.error().is_timeout()) {
      return tl::unexpected(Failure::caused_by(created.error()).context("create headless output"));
    }
    log_session.warn("headless request timed out; waiting for its named output",
                     log::kv("error", created.error().text()));
    timed_out = created.error();
    deadline = Clock::now() + times.after_timeout;
  }

  // From here on a failure drops the record, which removes the output and frees the name.
  HeadlessOutput out(std::move(claim->name), instance, std::move(claim->lock));
  if (auto failed = wait_until_listed(instance, out.name(), deadline, timed_out, times.poll)) {
    return tl::unexpected(std::move(*failed));
  }
  const auto [width, height] = initial_headless_mode(caps);
  // A failed mode request is only logged; confirm_mode then takes whatever size the output is
  // listed with.
  if (auto set = hypr::ipc::set_monitor_mode(instance, out.name(), width, height, 1.0F,
                                             kHeadlessRefresh);
      !set) {
    log_session.warn("could not set the headless output mode", log::kv("error", set.error().text()));
  }
  if (auto failed = confirm_mode(instance, out, width, height, times)) {
    return tl::unexpected(std::move(*failed));
  }
  // When the thread cannot start, returning drops `out`, which removes the output and frees the
  // name.
  auto keeper = spawn_output_keeper(instance, out.name());
  if (!keeper) return tl::unexpected(io_failure(keeper.error()));
  out.keeper_.emplace(std::move(*keeper));
  return out;
}

}  // namespace ovrin::server
