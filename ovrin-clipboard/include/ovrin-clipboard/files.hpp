#pragma once
// The file spool: private directories that files offered by the peer are received into
// before a local application pastes them, and the local side of an offer of files.
//
// Spool root: OVRIN_CLIPBOARD_DIR, else ovrin/clipboard under XDG_CACHE_HOME, else under
// $HOME/.cache, else under XDG_RUNTIME_DIR, else <tmp>/ovrin-<uid>/clipboard (private to
// the user). Each offer's files go into root/PID-N, made 0700, which holds a lock file
// that its `SpoolDir` keeps locked; preparing a directory sweeps the root of our own
// directories whose lock nobody holds any more.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <ovrin-async/clock.hpp>
#include <ovrin-async/local_task.hpp>
#include <tl/expected.hpp>

#include "ovrin-clipboard/chunk_source.hpp"
#include "ovrin-clipboard/file_list.hpp"
#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

// The name of the lock file inside each spool directory.
inline constexpr std::string_view SPOOL_LOCK_NAME = ".ovrin-spool.lock";
// How long `remove_spool_later` keeps a directory.
inline constexpr std::chrono::seconds SPOOL_GRACE{300};

// One spool directory. Destroying it removes the directory with everything in it.
// Entries are created through the directory's own descriptor and never through a
// symbolic link.
class SpoolDir {
 public:
  SpoolDir(std::filesystem::path path, fd::UniqueFd dir, fd::UniqueFd lock)
      : path_(std::move(path)), dir_(std::move(dir)), lock_(std::move(lock)) {}
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;
  ~SpoolDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Creates the directory `relative` (a sanitised relative path) and its parents.
  [[nodiscard]] tl::expected<void, IoError> create_directories(std::string_view relative) const;
  // Creates the file `relative` and its parents, emptying an existing file.
  [[nodiscard]] tl::expected<fd::UniqueFd, IoError> create_file(std::string_view relative) const;

 private:
  std::filesystem::path path_;
  fd::UniqueFd dir_;
  fd::UniqueFd lock_;
};

// A new, empty spool directory for one offer.
[[nodiscard]] tl::expected<std::shared_ptr<SpoolDir>, IoError> prepare_spool_root();

// Keeps `spool` for SPOOL_GRACE on `clock`, in a local task on `executor`, then lets it go.
// Cancelling the returned task lets it go at once.
async::TaskHandle remove_spool_later(std::shared_ptr<SpoolDir> spool, const asio::any_io_executor& executor,
                        std::shared_ptr<async::Clock> clock = async::steady_clock());

// The paths a pasting application is handed for a received list: the spool directory
// joined with each distinct first component, in list order.
[[nodiscard]] std::vector<std::string> top_level_entries(const std::vector<proto::ClipboardFile>& files,
                                                         const SpoolDir& spool);

class FileOfferError {
 public:
  enum class Kind : std::uint8_t { Io, Files, NoName };

  [[nodiscard]] static FileOfferError io(std::string path, std::error_code error) {
    return FileOfferError(Kind::Io, std::move(path), error);
  }
  [[nodiscard]] static FileOfferError files(FileListError error) { return FileOfferError(std::move(error)); }
  [[nodiscard]] static FileOfferError no_name(std::string path) { return FileOfferError(Kind::NoName, std::move(path)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::error_code io_error() const { return io_; }
  [[nodiscard]] const std::optional<FileListError>& files_error() const { return files_; }
  [[nodiscard]] std::string text() const;

 private:
  FileOfferError(Kind kind, std::string path, std::error_code io = {}) : kind_(kind), path_(std::move(path)), io_(io) {}
  explicit FileOfferError(FileListError error) : kind_(Kind::Files), files_(std::move(error)) {}

  Kind kind_;
  std::string path_;
  std::error_code io_;
  std::optional<FileListError> files_;
};

// An offer's file list and, entry by entry, the local path it is served from.
struct FileOffer {
  std::vector<proto::ClipboardFile> files;
  std::vector<std::string> local_paths;
};

// Walks the selected local paths (directories recursively, before their contents) into
// an offer. Only directories and regular files are offered; a symbolic link given at
// top level is offered as its target, links inside directories are left out. Blocking.
[[nodiscard]] tl::expected<FileOffer, FileOfferError> build_file_offer(const std::vector<std::string>& paths);

// Opens an offered file for serving, without following a link and without waiting on
// anything but a regular file.
[[nodiscard]] tl::expected<ChunkSource, IoError> open_offered_file(const std::string& local_path);

}  // namespace ovrin::clipboard
