/*
 * Creates and removes per-process spool directories under a root taken from OVRIN_CLIPBOARD_DIR,
 * XDG_CACHE_HOME, HOME/.cache or XDG_RUNTIME_DIR, else a private directory under the temporary
 * directory. prepare_spool_root creates the root and sweeps stale spools of other processes. It
 * then makes a "<pid>-<n>" directory with mode 0700 and holds an exclusive flock on a lock file
 * inside it for the SpoolDir's life. A spool counts as stale when its lock can be taken or,
 * lacking a lock file, its pid is absent from /proc. SpoolDir creates entries relative to its open
 * descriptor without following links; its destructor removes the tree, which remove_spool_later
 * delays by SPOOL_GRACE.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <ovrin-async/local_task.hpp>

#include "log_targets.hpp"
#include "ovrin-clipboard/files.hpp"
#include "remove_tree.hpp"

namespace ovrin::clipboard {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The default argument is evaluated at the call, so errno is read before fmt::format runs.
IoError io_error(std::string_view what, std::error_code code = last_error()) {
  return IoError{code, fmt::format("{}: {}", what, code.message())};
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset and an empty variable are both treated as absent.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// <tmp>/ovrin-<uid>: made private, refused when it is a link or belongs to someone else.
tl::expected<fs::path, IoError> private_temp_base() {
  std::error_code code;
  auto tmp = fs::temp_directory_path(code);
  if (code) tmp = "/tmp";
  const auto base = tmp / fmt::format("ovrin-{}", ::geteuid());
  // An existing entry is accepted here and checked by lstat below, which sees a link as a link.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(io_error(base.string()));
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) return tl::unexpected(io_error(base.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return tl::unexpected(io_error(base.string() + " is not a private directory of ours",
                                   std::make_error_code(std::errc::permission_denied)));
  }
  // Any mode other than exactly 0700, set-id and sticky bits included, is reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(base.c_str(), 0700) != 0) {
    return tl::unexpected(io_error(base.string()));
  }
  return base;
}

tl::expected<fs::path, IoError> spool_root() {
  // This path is used as given, without the ovrin/clipboard suffix the other choices get.
  if (auto dir = env("OVRIN_CLIPBOARD_DIR")) return fs::path(*dir);
  const auto under = [](fs::path base) { return base / "ovrin" / "clipboard"; };
  if (auto cache = env("XDG_CACHE_HOME")) return under(*cache);
  if (auto home = env("HOME")) return under(fs::path(*home) / ".cache");
  if (auto runtime = env("XDG_RUNTIME_DIR")) return under(*runtime);
  auto base = private_temp_base();
  if (!base) return tl::unexpected(base.error());
  return *base / "clipboard";
}

// NUMBER-NUMBER, digits only.
bool is_spool_name(std::string_view name, std::string_view& pid) {
  // For example "1234-0" gives pid "1234" and true, while "12", "-5", "12-" and "12-3-4" give
  // false.
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return false;
  const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  pid = name.substr(0, dash);
  return digits(pid) && digits(name.substr(dash + 1));
}

bool process_runs_here(std::string_view pid) {
  struct stat st {};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

// Whether the spool directory `name` was left behind: ours, private, and its lock free
// (or, without a lock file, its process gone from this machine). The lock taken is
// held in `lock` until the tree is gone.
bool is_stale(int root, const char* name, fd::UniqueFd& lock) {
  struct stat st {};
  if (::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Only a directory of this user with exactly the mode prepare_spool_root gives is considered.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return false;
  const fd::UniqueFd dir(::openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  // Opened without O_CREAT: a missing lock file is judged by its process id instead.
  lock.reset(::openat(dir.get(), std::string(SPOOL_LOCK_NAME).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) {
    std::string_view pid;
    return errno == ENOENT && is_spool_name(name, pid) && !process_runs_here(pid);
  }
  // A lock held by a live owner makes the non-blocking flock fail; on success the lock stays held
  // in `lock`.
  return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

void sweep(int root) {
  const int listing = ::dup(root);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  const auto own_pid = std::to_string(::getpid());
  std::vector<std::pair<std::string, fd::UniqueFd>> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::string_view pid;
    // Directories named with this process's pid are never swept.
    if (!is_spool_name(name, pid) || pid == own_pid) continue;
    fd::UniqueFd lock;
    if (is_stale(root, entry->d_name, lock)) stale.emplace_back(name, std::move(lock));
  }
  ::closedir(dir);
  // Removal waits until the listing is closed; failures are ignored, and each lock is released
  // when `stale` goes away.
  for (const auto& [name, lock] : stale) (void)remove_tree(root, name);
}

// Opens `name` below `parent` as a directory, creating it when missing.
tl::expected<fd::UniqueFd, IoError> enter(int parent, const std::string& name, std::string_view relative) {
  // EEXIST is accepted; O_NOFOLLOW below then refuses a link at that name.
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return tl::unexpected(io_error(relative));
  fd::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return tl::unexpected(io_error(relative));
  return dir;
}

// Walks the directories of `relative` up to its last component, creating them.
tl::expected<fd::UniqueFd, IoError> enter_parents(int base, std::string_view relative, std::string& last) {
  fd::UniqueFd current(::dup(base));
  if (!current) return tl::unexpected(io_error(relative));
  std::string_view rest = relative;
  // For "a/b/c.txt" this enters a, then b, and leaves "c.txt" in `last`.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    auto next = enter(current.get(), std::string(rest.substr(0, slash)), relative);
    if (!next) return tl::unexpected(next.error());
    current = std::move(*next);
    rest.remove_prefix(slash + 1);
  }
  last = std::string(rest);
  return current;
}

}  // namespace

SpoolDir::~SpoolDir() {
  // Members are destroyed only after this body, so the descriptors given at construction stay open
  // while the tree is removed.
  const fd::UniqueFd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::error_code code = parent ? remove_tree(parent.get(), path_.filename()) : last_error();
  // A spool already gone is not worth a warning.
  if (code && code != std::errc::no_such_file_or_directory) {
    log_clipboard_files.warn("clipboard spool not removed", log::kv("dir", path_.string()),
                             log::kv("error", code.message()));
  }
}

tl::expected<void, IoError> SpoolDir::create_directories(std::string_view relative) const {
  std::string last;
  auto parent = enter_parents(dir_.get(), relative, last);
  if (!parent) return tl::unexpected(parent.error());
  auto dir = enter(parent->get(), last, relative);
  if (!dir) return tl::unexpected(dir.error());
  return {};
}

tl::expected<fd::UniqueFd, IoError> SpoolDir::create_file(std::string_view relative) const {
  std::string last;
  auto parent = enter_parents(dir_.get(), relative, last);
  if (!parent) return tl::unexpected(parent.error());
  // O_TRUNC overwrites an existing file; O_NOFOLLOW refuses a link as the last component.
  fd::UniqueFd file(::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return tl::unexpected(io_error(relative));
  return file;
}

tl::expected<std::shared_ptr<SpoolDir>, IoError> prepare_spool_root() {
  auto root = spool_root();
  if (!root) return tl::unexpected(root.error());
  std::error_code code;
  fs::create_directories(*root, code);
  if (code) return tl::unexpected(io_error(root->string(), code));
  const fd::UniqueFd root_dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir) return tl::unexpected(io_error(root->string()));
  // Stale spools of other processes are removed before this one is made.
  sweep(root_dir.get());
  // n counts up past names already taken, such as earlier spools of this process, which the sweep
  // skips.
  for (std::uint64_t n = 0;; ++n) {
    const auto name = fmt::format("{}-{}", ::getpid(), n);
    if (::mkdirat(root_dir.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return tl::unexpected(io_error((*root / name).string()));
    }
    auto path = *root / name;
    fd::UniqueFd dir(::openat(root_dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return tl::unexpected(io_error(path.string()));
    fd::UniqueFd lock(::openat(dir.get(), std::string(SPOOL_LOCK_NAME).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // An unlocked lock file would let a sweep by another process take this directory for stale, so
    // the new directory is removed again.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      auto error = io_error(path.string());
      (void)remove_tree(root_dir.get(), name);
      return tl::unexpected(std::move(error));
    }
    return std::make_shared<SpoolDir>(std::move(path), std::move(dir), std::move(lock));
  }
}

async::TaskHandle remove_spool_later(std::shared_ptr<SpoolDir> spool, const asio::any_io_executor& executor,
                              std::shared_ptr<async::Clock> clock) {
  return async::spawn_local(executor, [](std::shared_ptr<SpoolDir> held, std::shared_ptr<async::Clock> c) -> asio::awaitable<void> {
    // After SPOOL_GRACE the held reference is dropped; the spool is removed when no other owner
    // remains.
    co_await c->sleep_for(SPOOL_GRACE);
    held.reset();
  }(std::move(spool), std::move(clock)));
}

std::vector<std::string> top_level_entries(const std::vector<proto::ClipboardFile>& files, const SpoolDir& spool) {
  std::vector<std::string> paths;
  // Each top-level name of the offered files, joined onto the spool path.
  for (const auto& name : top_level_names(files)) paths.push_back((spool.path() / name).string());
  return paths;
}

}  // namespace ovrin::clipboard
