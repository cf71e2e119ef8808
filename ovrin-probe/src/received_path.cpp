/*
 * Places received clipboard files below a chosen directory without following symbolic links.
 * join_received_path only joins the sanitised path. ReceiveDir keeps a descriptor on the
 * directory, and make_dir and create_file walk the path one piece at a time with openat relative
 * to it. Missing directories are created, and any piece that is a link is refused with
 * kUnsafePath. Other failures carry the strerror text with the sanitised relative path as context.
 */
#include "received_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <ovrin-clipboard/file_list.hpp>

namespace ovrin::probe {
namespace {

using ovrin::fd::UniqueFd;

// Splits on '/' and keeps empty pieces, so it relies on the sanitised path having none: "a/b/c"
// gives a, b, c. When no slash remains, substr takes the rest.
std::vector<std::string> pieces_of(const std::string& relative) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (true) {
    const auto slash = relative.find('/', at);
    pieces.push_back(relative.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return pieces;
}

bool is_link(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

tl::unexpected<ProbeError> io_failure(int err, const std::string& path) {
  return tl::unexpected(ProbeError(std::strerror(err)).context(path));
}

// The directory `name` below `dir`, made when missing; never through a link.
ProbeResult<UniqueFd> enter(int dir, const std::string& name, const std::string& shown) {
  // The first attempt may find the piece missing and create it; the second then opens it. EEXIST
  // is accepted, so a directory created by someone else between openat and mkdirat still works.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd next(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) return next;
    const int err = errno;
    // With O_NOFOLLOW, opening a link fails. fstatat tells that case apart so the error is
    // kUnsafePath rather than the errno text.
    if (is_link(dir, name)) return fail(std::string(kUnsafePath));
    if (err != ENOENT) return io_failure(err, shown);
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return io_failure(errno, shown);
  }
  return io_failure(ENOENT, shown);
}

// Descends through `pieces`, making what is missing; the last descriptor opened.
ProbeResult<UniqueFd> walk(int root, const std::vector<std::string>& pieces, std::size_t count,
                           const std::string& shown) {
  // The root is duplicated so that walk owns every descriptor it replaces and the caller's
  // descriptor stays open. With count 0 the duplicate itself is returned.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return io_failure(errno, shown);
  for (std::size_t i = 0; i < count; ++i) {
    auto next = enter(current.get(), pieces[i], shown);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

}  // namespace

tl::expected<std::filesystem::path, std::string> join_received_path(const std::filesystem::path& dir,
                                                                    const ovrin::proto::ClipboardFile& entry) {
  auto relative = ovrin::clipboard::sanitize_relative_path(entry.path);
  if (!relative) return tl::unexpected(std::string(kUnsafePath));
  return dir / *relative;
}

ProbeResult<ReceiveDir> ReceiveDir::open(const std::filesystem::path& dir) {
  std::error_code ec;
  // Only this user-chosen directory is made through ordinary path resolution; the link checks
  // apply to the pieces below it.
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(ProbeError(ec.message()).context(dir.string()));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_failure(errno, dir.string());
  return ReceiveDir(std::move(fd));
}

ProbeResult<void> ReceiveDir::make_dir(const ovrin::proto::ClipboardFile& entry) const {
  auto relative = ovrin::clipboard::sanitize_relative_path(entry.path);
  if (!relative) return fail(std::string(kUnsafePath));
  const auto pieces = pieces_of(*relative);
  auto made = walk(dir_.get(), pieces, pieces.size(), *relative);
  if (!made) return tl::unexpected(made.error());
  return {};
}

ProbeResult<UniqueFd> ReceiveDir::create_file(const ovrin::proto::ClipboardFile& entry) const {
  auto relative = ovrin::clipboard::sanitize_relative_path(entry.path);
  if (!relative) return fail(std::string(kUnsafePath));
  const auto pieces = pieces_of(*relative);
  // A sanitised path has at least one piece, so size() - 1 cannot wrap. For "a/b/f" it walks a and
  // b, then creates f inside b.
  auto parent = walk(dir_.get(), pieces, pieces.size() - 1, *relative);
  if (!parent) return parent;
  // An existing regular file is truncated; a link in the final place makes openat fail and is
  // reported as unsafe below.
  UniqueFd file(::openat(parent->get(), pieces.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         0666));
  if (file) return file;
  const int err = errno;
  if (is_link(parent->get(), pieces.back())) return fail(std::string(kUnsafePath));
  return io_failure(err, *relative);
}

}  // namespace ovrin::probe
