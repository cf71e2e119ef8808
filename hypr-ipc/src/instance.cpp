/*
 * Locates a Hyprland instance directory under the runtime directory, either by name or by taking
 * the newest one whose socket accepts a connection. It also reads the Wayland socket name from the
 * instance's lock file. find_instance resolves the runtime directory and signature, then defers to
 * scan_instances. Nothing is cached between calls; every answer comes from the file system at call
 * time.
 */
#include "hypr-ipc/instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

#include "unix_socket.hpp"

namespace hypr::ipc {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = ".socket.sock";
constexpr const char* kLockName = "hyprland.lock";

// stat follows symlinks, so a link to a socket counts as present; any stat failure counts as
// absent.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Candidate {
  std::string name;  // lossy UTF-8 form of the directory name
  std::timespec mtime;
  fs::path path;
};

// Ascending: modification time, then name byte-wise, then path component by component.
bool older(const Candidate& a, const Candidate& b) {
  const auto ta = std::tie(a.mtime.tv_sec, a.mtime.tv_nsec);
  const auto tb = std::tie(b.mtime.tv_sec, b.mtime.tv_nsec);
  if (ta != tb) return ta < tb;
  if (a.name != b.name) return a.name < b.name;
  return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                      [](const fs::path& x, const fs::path& y) {
                                        return x.native() < y.native();
                                      });
}

}  // namespace

// The fallback is built from the real uid. Because stat follows links, a symlink to a directory is
// accepted as well.
Result<fs::path> runtime_dir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr) {
    return fs::path(value);
  }
  const fs::path fallback = fmt::format("/run/user/{}", ::getuid());
  struct stat st {};
  if (::stat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fallback;
  return tl::unexpected(Error::no_runtime_dir());
}

// An explicit signature takes precedence over the environment. Only a missing or non-UTF-8
// variable falls through to the scan for the newest live instance.
Result<HyprInstance> find_instance(const std::optional<std::string>& signature) {
  auto runtime = runtime_dir();
  if (!runtime) return tl::unexpected(runtime.error());
  std::optional<std::string> chosen = signature;
  if (!chosen) {
    if (const char* env = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
        env != nullptr && ovrin::utf8::is_valid(env)) {
      chosen = std::string(env);
    }
  }
  return scan_instances(*runtime, chosen);
}

Result<HyprInstance> scan_instances(const fs::path& runtime,
                                    const std::optional<std::string>& signature) {
  const fs::path hypr_dir = runtime / "hypr";

  // A named instance is accepted from the existence of its socket alone; no connection is tried.
  if (signature) {
    fs::path dir = hypr_dir / *signature;
    if (!exists_following_links(dir / kSocketName)) {
      return tl::unexpected(Error::unknown_instance(*signature));
    }
    return HyprInstance{*signature, std::move(dir)};
  }

  std::error_code ec;
  fs::directory_iterator it(hypr_dir, ec);
  // A hypr directory that cannot be opened reports NoInstance rather than Io.
  if (ec) return tl::unexpected(Error::no_instance(hypr_dir.string()));

  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error raised while advancing stops the scan with Io, dropping candidates already found.
    if (ec) return tl::unexpected(Error::from_io(ec));
    const fs::path path = it->path();
    if (!exists_following_links(path / kSocketName)) continue;
    struct stat st {};
    // lstat takes the entry's own modification time, not that of a link's target. A directory
    // vanishing between the two stat calls makes the whole scan fail.
    if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(Error::from_errno(errno));
    candidates.push_back({ovrin::utf8::to_valid(path.filename().native()), st.st_mtim, path});
  }
  // Catches an error set by the final increment, which ends the loop without passing the check
  // inside it.
  if (ec) return tl::unexpected(Error::from_io(ec));

  // Sorted oldest first and walked from the end. With A (mtime 100) and B (mtime 200), where B's
  // socket refuses connections, A is returned.
  std::stable_sort(candidates.begin(), candidates.end(), older);
  for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
    // Only a socket somebody listens on is a live compositor; the connection is closed
    // again at once without sending anything.
    if (detail::connect_unix(c->path / kSocketName)) {
      // The signature returned is the lossy UTF-8 name, so a directory name with invalid bytes
      // comes back with those bytes replaced.
      return HyprInstance{c->name, c->path};
    }
  }
  return tl::unexpected(Error::no_instance(hypr_dir.string()));
}

Result<std::string> read_lock_socket_name(const HyprInstance& instance) {
  const fs::path lock_path = instance.dir / kLockName;
  auto read = detail::read_file(lock_path);
  if (!read) return tl::unexpected(read.error());
  const std::string& content = *read;
  if (!ovrin::utf8::is_valid(content)) {
    return tl::unexpected(Error::from_io(std::make_error_code(std::errc::illegal_byte_sequence),
                                         "stream did not contain valid UTF-8"));
  }

  // The first line is the compositor's pid; the second its Wayland socket name.
  std::string_view rest = content;
  std::optional<std::string_view> second;
  // Reads at most two lines, and strips a trailing CR only from a line ended by a newline.
  // "1234\nwayland-1" yields "wayland-1". "1234" and "1234\n" both leave no second line and give
  // BadLockFile.
  for (int line = 0; line < 2 && !rest.empty(); ++line) {
    const std::size_t nl = rest.find('\n');
    std::string_view current = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !current.empty() && current.back() == '\r') {
      current.remove_suffix(1);
    }
    if (line == 1) second = current;
  }
  if (!second) return tl::unexpected(Error::bad_lock_file(lock_path.string()));
  // A second line that is blank or only white space is also BadLockFile.
  const std::string_view name = ovrin::utf8::trim_white_space(*second);
  if (name.empty()) return tl::unexpected(Error::bad_lock_file(lock_path.string()));
  return std::string(name);
}

}  // namespace hypr::ipc
