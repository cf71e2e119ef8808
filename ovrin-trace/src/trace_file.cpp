/*
 * Implements the shared trace file: a 32-byte header followed by fixed 24-byte records, mapped
 * shared read-write by writers and read-only by read_trace. open creates or sizes the file, maps
 * it and validates the header with check_layout before writing the magic and capacity. stamp
 * claims a slot by atomically incrementing `claimed` and publishes the record by storing its time
 * last with release order. read_trace loads `claimed` once and keeps only slots whose time was
 * published, pairing its acquire load with that release store.
 */
#include "ovrin-trace/trace_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ovrin::trace {
namespace {

constexpr char kMagic[8] = {'o', 'v', 'r', 'T', 'R', 'C', '0', '1'};

struct Header {
  char magic[8];
  std::uint64_t capacity;
  // Growing past the capacity lets read_trace count dropped stamps as claimed minus capacity.
  std::uint64_t claimed;  // slots handed out, also past the capacity
  std::uint64_t reserved;
};

struct Record {
  std::uint64_t t_ns;  // 0 until the slot is written
  std::uint64_t frame_id;
  std::uint32_t stage;
  std::uint32_t padding;  // keeps records 8-byte aligned
};

// These sizes fix the file layout; file_size_for, records_of and check_layout all depend on them.
static_assert(sizeof(Header) == 32 && sizeof(Record) == 24);

// For the default capacity of 1 << 20 this is 32 + 1048576 × 24 bytes, just over 24 MiB.
std::size_t file_size_for(std::uint64_t capacity) { return sizeof(Header) + capacity * sizeof(Record); }

std::string errno_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

Header& header_of(void* mapping) { return *static_cast<Header*>(mapping); }
Record* records_of(void* mapping) {
  return reinterpret_cast<Record*>(static_cast<char*>(mapping) + sizeof(Header));
}

bool all_zero(const char (&bytes)[8]) {
  for (char c : bytes) {
    if (c != 0) return false;
  }
  return true;
}

// The capacity a file of `size` bytes holds, when its header says it is a trace (or is
// still being made by another process: all zero).
tl::expected<std::uint64_t, std::string> check_layout(const Header& header, std::size_t size,
                                                      const std::string& path) {
  // An all-zero magic is a file another process has sized but not yet headed; it is accepted, and
  // its capacity is taken from the size alone.
  const bool blank = all_zero(header.magic);
  if (!blank && std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
    return tl::unexpected(path + " is not a trace file");
  }
  // Bytes past the last whole record are ignored: a file of 32 + 3 × 24 + 10 bytes holds 3. Both
  // callers ensure size is at least the header, so this does not underflow.
  const std::uint64_t capacity = (size - sizeof(Header)) / sizeof(Record);
  // A headed file must hold exactly the capacity its header states, which catches files that were
  // cut short or grown.
  if (!blank && header.capacity != capacity) return tl::unexpected(path + " is not a whole trace file");
  return capacity;
}

}  // namespace

tl::expected<TraceFile, std::string> TraceFile::open(const std::string& path, std::uint64_t capacity) {
  // A missing file is made readable and writable by its owner only; O_NOFOLLOW refuses a symbolic
  // link as the last path component.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(errno_text("cannot open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(path + " is not a regular file");
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // ftruncate zero-fills a fresh file, so its header reads blank and every record's time reads 0,
  // meaning unwritten. A non-empty file keeps its size and the capacity argument is ignored.
  const bool fresh = size == 0;
  if (fresh) {
    size = file_size_for(capacity);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const auto text = errno_text("cannot size", path);
      ::close(fd);
      return tl::unexpected(text);
    }
  } else if (size < sizeof(Header)) {
    ::close(fd);
    return tl::unexpected(path + " is not a trace file");
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return tl::unexpected(errno_text("cannot map", path));
  auto& header = header_of(mapping);
  auto checked = check_layout(header, size, path);
  if (!checked) {
    ::munmap(mapping, size);
    return tl::unexpected(checked.error());
  }
  // Two processes making the file at once write the same header.
  header.capacity = *checked;
  // On an already valid header this stores the same bytes again, so reopening leaves the file as
  // it was.
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  return TraceFile(mapping, size);
}

TraceFile::TraceFile(TraceFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), size_(std::exchange(other.size_, 0)) {}

TraceFile& TraceFile::operator=(TraceFile&& other) noexcept {
  if (this != &other) {
    // The old mapping is released before taking the other's; the moved-from object is left null,
    // so its destructor unmaps nothing.
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TraceFile::~TraceFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

void TraceFile::stamp(Stage stage, std::uint64_t frame_id, std::uint64_t t_ns) noexcept {
  auto& header = header_of(mapping_);
  // Relaxed order is enough here because the counter only hands out distinct slot numbers; the
  // record's fields are ordered by the release store of the time below.
  const std::uint64_t slot = std::atomic_ref(header.claimed).fetch_add(1, std::memory_order_relaxed);
  // A stamp past the capacity still raises `claimed` but writes no record.
  if (slot >= header.capacity) return;
  Record& record = records_of(mapping_)[slot];
  record.frame_id = frame_id;
  record.stage = static_cast<std::uint32_t>(stage);
  // A reader takes a slot whose time is set as written; 0 would read as unwritten.
  std::atomic_ref(record.t_ns).store(t_ns == 0 ? 1 : t_ns, std::memory_order_release);
}

tl::expected<TraceContents, std::string> read_trace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno_text("cannot open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < sizeof(Header)) {
    ::close(fd);
    return tl::unexpected(path + " is not a trace file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return tl::unexpected(errno_text("cannot map", path));
  const auto& header = header_of(mapping);
  auto checked = check_layout(header, size, path);
  if (!checked) {
    ::munmap(mapping, size);
    return tl::unexpected(checked.error());
  }
  TraceContents contents;
  // Read once: slots claimed after this load are not seen by this read.
  const std::uint64_t claimed = std::atomic_ref(const_cast<std::uint64_t&>(header.claimed)).load();
  // `claimed` can pass the capacity, so only slots that exist in the file are read.
  const std::uint64_t used = std::min(claimed, *checked);
  contents.dropped = claimed - used;
  contents.stamps.reserve(used);
  const Record* records = records_of(mapping);
  for (std::uint64_t i = 0; i < used; ++i) {
    // A slot claimed but not yet written reads time 0 and is skipped; once a non-zero time is
    // seen, the acquire load makes that record's frame_id and stage visible.
    const std::uint64_t t = std::atomic_ref(const_cast<std::uint64_t&>(records[i].t_ns)).load(std::memory_order_acquire);
    // An out-of-range stage is skipped too, so no record can index past the end of StageTimes in
    // frame_times.
    if (t == 0 || records[i].stage >= kStageCount) continue;
    contents.stamps.push_back(StampRecord{t, records[i].frame_id, static_cast<Stage>(records[i].stage)});
  }
  ::munmap(mapping, size);
  return contents;
}

}  // namespace ovrin::trace
