/*
 * Removes a directory tree depth first without recursion. A stack of Level records keeps each
 * directory's name, device and inode, and the names of its subdirectories still to go, while only
 * the current directory stays open between steps. clear_files unlinks everything but
 * subdirectories at a level, and enter opens one child and pushes its Level. The loop in
 * remove_tree climbs back through "..", compares it with the recorded Level above and removes the
 * finished child by name, while keep_first lets the walk go on past failures and return the first.
 */
#include "remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <ovrin-fd/unique_fd.hpp>

namespace ovrin::clipboard {
namespace {

// Reads errno, so it must run before any later call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

void keep_first(std::error_code& first, std::error_code next) {
  if (!first && next) first = next;
}

// One directory on the way down from the top of the tree.
struct Level {
  std::string name;  // in the directory above
  dev_t device = 0;
  // Recorded on the way down so that the ".." reached on the way up can be checked against it.
  ino_t inode = 0;
  std::vector<std::string> subdirectories;  // still to be removed
};

fd::UniqueFd open_directory(int parent, const char* name) {
  return fd::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_directory(int dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes everything in `dir` but its subdirectories, whose names go to `level`.
std::error_code clear_files(int dir, Level& level) {
  // fdopendir takes the descriptor and closedir closes it, so a duplicate is listed and `dir`
  // stays with the caller.
  const int listing = ::dup(dir);
  if (listing < 0) return last_error();
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const auto error = last_error();
    ::close(listing);
    return error;
  }
  std::error_code first;
  // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory(dir, *entry)) {
      level.subdirectories.emplace_back(name);
    } else if (::unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) {
      keep_first(first, last_error());
    }
    errno = 0;
  }
  if (errno != 0) keep_first(first, last_error());
  ::closedir(stream);
  return first;
}

std::error_code enter(fd::UniqueFd& current, std::vector<Level>& path, std::string name) {
  fd::UniqueFd next = open_directory(current.get(), name.c_str());
  if (!next) {
    // Replaced by something else since it was listed: remove that instead.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
      return {};
    }
    // A child that vanished since it was listed counts as removed.
    return errno == ENOENT ? std::error_code{} : last_error();
  }
  struct stat st {};
  if (::fstat(next.get(), &st) != 0) return last_error();
  path.push_back(Level{std::move(name), st.st_dev, st.st_ino, {}});
  current = std::move(next);
  // path.back() now describes `current`; an error from clear_files is returned, but the pushed
  // Level is still walked.
  return clear_files(current.get(), path.back());
}

}  // namespace

std::error_code remove_tree(int parent, const std::string& name) {
  struct stat top {};
  if (::fstatat(parent, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISDIR(top.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 ? std::error_code{} : last_error();

  fd::UniqueFd current = open_directory(parent, name.c_str());
  if (!current) return last_error();
  struct stat opened {};
  if (::fstat(current.get(), &opened) != 0) return last_error();
  std::vector<Level> path{Level{name, opened.st_dev, opened.st_ino, {}}};
  std::error_code first = clear_files(current.get(), path.back());
  for (;;) {
    auto& here = path.back();
    if (!here.subdirectories.empty()) {
      std::string child = std::move(here.subdirectories.back());
      here.subdirectories.pop_back();
      // On failure enter leaves `current` and `path` as they were, so the loop goes on with the
      // siblings.
      keep_first(first, enter(current, path, std::move(child)));
      continue;
    }
    if (path.size() == 1) break;
    // Everything below `here` is gone (or could not go): up one level, and `here` with it.
    fd::UniqueFd up = open_directory(current.get(), "..");
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0) return last_error();
    const auto& above = path[path.size() - 2];
    // A different ".." means the tree moved meanwhile; the walk stops with this error in place of
    // any earlier one.
    if (st.st_dev != above.device || st.st_ino != above.inode) {
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    current = std::move(up);
    // Fails, among other cases, when something below could not be removed; the failure is kept and
    // the climb goes on.
    if (::unlinkat(current.get(), here.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      keep_first(first, last_error());
    }
    path.pop_back();
  }
  current.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) keep_first(first, last_error());
  return first;
}

}  // namespace ovrin::clipboard
