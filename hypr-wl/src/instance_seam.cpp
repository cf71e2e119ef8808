// Hyprland discovery as the Wayland layer uses it. This stays a small local copy until the
// discovery library (hypr-ipc) is part of the build; then these two functions forward to
// its runtime_dir, find_instance and read_lock_socket_name.

#include "instance_seam.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace hypr::wl::detail {
namespace {

namespace fs = std::filesystem;

// Checks whether anything is listening: opens a stream socket, connects, and closes it at once. A
// path too long for sun_path (one byte must stay free for the NUL), or any socket or connect
// failure, counts as not live.
bool accepts_connection(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// One instance directory that contains a .socket.sock. mtime is the directory's own modification
// time and is used to rank instances by age.
struct Candidate {
  std::string name;
  timespec mtime;
  fs::path path;
};

// With a signature, that directory is returned as soon as its .socket.sock exists; nothing checks
// that it is live. Without one, every entry under runtime/hypr with a .socket.sock is ranked, and
// the newest whose socket accepts a connection wins.
tl::expected<fs::path, std::string> find_instance_dir(const fs::path& runtime,
                                                      const std::optional<std::string>& signature) {
  const auto hypr = runtime / "hypr";
  if (signature) {
    struct stat st {};
    if (stat((hypr / *signature / ".socket.sock").c_str(), &st) != 0) {
      return tl::unexpected(fmt::format("Hyprland instance {} does not exist", *signature));
    }
    return hypr / *signature;
  }
  std::error_code ec;
  fs::directory_iterator it(hypr, ec);
  if (ec) return tl::unexpected(fmt::format("no Hyprland instance found under {}", hypr.string()));
  std::vector<Candidate> candidates;
  // increment(ec) reports failures only through ec, so the check at the top of the next pass must
  // run before the entry is used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(fmt::format("io: {}", ec.message()));
    const auto path = it->path();
    struct stat st {};
    if (stat((path / ".socket.sock").c_str(), &st) != 0) continue;
    // lstat overwrites st with the directory entry's own metadata and does not follow a symlink,
    // so st_mtim below is the directory's time, not the socket's.
    if (lstat(path.c_str(), &st) != 0) return tl::unexpected(fmt::format("io: {}", std::strerror(errno)));
    candidates.push_back({path.filename().string(), st.st_mtim, path});
  }
  // Sorts oldest first by seconds, then nanoseconds, with name and path as tie-breakers so equal
  // times still give a fixed order. The loop below walks the list newest first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  // A socket file left behind by a dead compositor is skipped. If none accepts, discovery fails
  // even though candidates existed.
  for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
    if (accepts_connection(c->path / ".socket.sock")) return c->path;
  }
  return tl::unexpected(fmt::format("no Hyprland instance found under {}", hypr.string()));
}

}  // namespace

// A set XDG_RUNTIME_DIR is taken as it is, without checking that it exists. The /run/user/<uid>
// fallback is used only when it is a directory; an error while checking counts as absent.
std::optional<std::filesystem::path> runtime_dir() {
  if (const char* env = std::getenv("XDG_RUNTIME_DIR"); env != nullptr) return fs::path(env);
  const fs::path fallback = fmt::format("/run/user/{}", getuid());
  std::error_code ec;
  if (fs::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

// An explicit signature beats HYPRLAND_INSTANCE_SIGNATURE, and with neither the newest live
// instance is used. The socket name is the second line of that instance's hyprland.lock.
tl::expected<std::string, std::string> instance_socket_name(const std::optional<std::string>& signature) {
  const auto runtime = runtime_dir();
  if (!runtime) return tl::unexpected(std::string("XDG_RUNTIME_DIR is not set and /run/user/<uid> does not exist"));
  std::optional<std::string> chosen = signature;
  if (!chosen) {
    if (const char* env = std::getenv("HYPRLAND_INSTANCE_SIGNATURE"); env != nullptr) chosen = std::string(env);
  }
  auto dir = find_instance_dir(*runtime, chosen);
  if (!dir) return tl::unexpected(dir.error());

  const auto lock_path = *dir / "hyprland.lock";
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("io: cannot read {}", lock_path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  std::istringstream lines(text.str());
  std::string line;
  // If the file is empty, this read fails too, and the next check reports the missing socket name.
  std::getline(lines, line);  // the compositor's process id
  if (!std::getline(lines, line)) {
    return tl::unexpected(fmt::format("lock file {} has no Wayland socket name", lock_path.string()));
  }
  // Trimming also strips a trailing \r, so the lock text "1234\r\nwayland-8\r\n" yields
  // "wayland-8". A second line of only whitespace counts as missing.
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  const auto last = line.find_last_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) {
    return tl::unexpected(fmt::format("lock file {} has no Wayland socket name", lock_path.string()));
  }
  return line.substr(first, last - first + 1);
}

}  // namespace hypr::wl::detail
