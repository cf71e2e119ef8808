/*
 * Builds the file offer for a set of local paths chosen for the clipboard, and opens offered files
 * for sending. build_file_offer takes each top-level path's final name, replaces a symlinked
 * top-level path with its canonical target, and hands it to Walk. Walk lists directories
 * recursively, appending each entry's relative name, size and local path to two index-aligned
 * vectors while enforcing the count and byte limits. The finished list must then pass
 * validate_file_list. open_offered_file later opens one recorded local path and refuses links and
 * anything other than a regular file.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

#include "ovrin-clipboard/files.hpp"

namespace ovrin::clipboard {
namespace {

namespace fs = std::filesystem;
using proto::ClipboardFile;

// Reads errno, so it must run directly after the failing system call.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The final component, as a path names it: trailing slashes and "." steps do not
// count; none for the root or a path ending in "..".
std::optional<std::string> final_name(std::string_view path) {
  // Repeatedly strips trailing slashes and then a trailing "/.": "a/b/./" becomes "a/b/." and then
  // "a/b", naming "b". "/" stays "/" and gives an empty name, so it returns nullopt.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The size > 2 test leaves "/." itself intact; its name "." is then rejected.
    if (path.size() > 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return std::string(name);
}

// offer.files and offer.local_paths grow together, so index i of each describes the same entry.
// total is the running sum of regular file sizes.
struct Walk {
  FileOffer offer;
  std::uint64_t total = 0;

  tl::expected<void, FileOfferError> add(const std::string& local, const std::string& relative, bool dir,
                                         std::uint64_t size) {
    // Checked before every append; the error reports MAX_OFFER_FILES + 1, the count this entry
    // would reach.
    if (offer.files.size() >= MAX_OFFER_FILES) {
      return tl::unexpected(FileOfferError::files(FileListError::too_many(MAX_OFFER_FILES + 1)));
    }
    // Names read from the file system need not be UTF-8; the error shows the name with its invalid
    // bytes replaced.
    if (!utf8::is_valid(relative)) {
      return tl::unexpected(FileOfferError::files(FileListError::bad_path(utf8::to_valid(relative))));
    }
    if (!dir) {
      // Same saturating sum as in file_list.cpp, so the limit test below cannot be passed by
      // wrapping.
      total = size > ~total ? ~std::uint64_t{0} : total + size;
      if (total > MAX_OFFER_FILE_BYTES) {
        return tl::unexpected(FileOfferError::files(FileListError::too_large(total)));
      }
      offer.files.push_back(ClipboardFile{relative, size, false});
      offer.local_paths.push_back(local);
      return {};
    }
    // A directory is appended before its contents, so each directory precedes its children in the
    // list.
    offer.files.push_back(ClipboardFile{relative, 0, true});
    offer.local_paths.push_back(local);
    std::error_code code;
    fs::directory_iterator children(local, code);
    if (code) return tl::unexpected(FileOfferError::io(local, code));
    // Advancing with an error code can set it, so it is checked at the top of each pass and again
    // after the loop ends.
    for (const fs::directory_iterator end; children != end; children.increment(code)) {
      if (code) return tl::unexpected(FileOfferError::io(local, code));
      const auto child = children->path().string();
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) return tl::unexpected(FileOfferError::io(child, last_error()));
      // Links are neither offered nor followed; pipes, devices and sockets are not files to copy.
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      // Recursion depth follows directory depth. Child names are joined to the parent's relative
      // name with '/', and a directory's size is recorded as 0.
      auto added = add(child, relative + "/" + children->path().filename().string(), S_ISDIR(st.st_mode),
                       S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size));
      // The first failure anywhere in the tree ends the whole walk.
      if (!added) return added;
    }
    if (code) return tl::unexpected(FileOfferError::io(local, code));
    return {};
  }
};

}  // namespace

std::string FileOfferError::text() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", path_, io_.message());
    case Kind::Files:
      return files_->text();
    case Kind::NoName:
      return fmt::format("{} has no file name", path_);
  }
  return {};
}

// stat follows links, so a link to a directory is walked as a directory. A top-level path that is
// neither a directory nor a regular file is skipped without an error.
tl::expected<FileOffer, FileOfferError> build_file_offer(const std::vector<std::string>& paths) {
  Walk walk;
  for (const auto& path : paths) {
    const auto name = final_name(path);
    if (!name) return tl::unexpected(FileOfferError::no_name(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(FileOfferError::io(path, last_error()));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // A link is served from its target, so that serving never follows a link.
    std::string local = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::error_code code;
      // canonical resolves every link in the path, so Walk and later opens work on the real
      // target.
      local = fs::canonical(path, code).string();
      if (code) return tl::unexpected(FileOfferError::io(path, code));
    }
    auto added = walk.add(local, *name, S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size));
    if (!added) return tl::unexpected(added.error());
  }
  // Repeats the shared checks on the whole list; this catches, for example, two selected paths
  // "/x/a" and "/y/a" that share the top-level name "a".
  if (auto valid = validate_file_list(walk.offer.files); !valid) {
    return tl::unexpected(FileOfferError::files(valid.error()));
  }
  return std::move(walk.offer);
}

tl::expected<ChunkSource, IoError> open_offered_file(const std::string& local_path) {
  // O_NOFOLLOW makes the open fail if the final component is a link; O_NONBLOCK keeps the open
  // from waiting if the path now names a FIFO, which the type check below then rejects.
  fd::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const auto code = last_error();
    return tl::unexpected(IoError{code, fmt::format("{}: {}", local_path, code.message())});
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const auto code = last_error();
    return tl::unexpected(IoError{code, fmt::format("{}: {}", local_path, code.message())});
  }
  // The type is checked on the open descriptor, so it describes the file that will actually be
  // read.
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                  fmt::format("{}: not a regular file", local_path)});
  }
  return ChunkSource(ChunkSource::Reader(std::move(file)));
}

}  // namespace ovrin::clipboard
