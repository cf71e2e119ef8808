#pragma once
// The trace file: a header and a fixed array of stamps, mapped shared by every process
// that writes it. A slot is claimed with an atomic counter in the header, so processes
// never wait for each other and a killed process loses nothing it stamped. Stamps past
// the capacity are counted and dropped.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ovrin-trace/stage.hpp"

namespace ovrin::trace {

struct StampRecord {
  std::uint64_t t_ns;
  std::uint64_t frame_id;
  Stage stage;
  bool operator==(const StampRecord&) const = default;
};

// 1 Mi stamps (24 MiB, sparse until written): half an hour of a 60 fps stream.
inline constexpr std::uint64_t kDefaultCapacity = std::uint64_t{1} << 20;

class TraceFile {
 public:
  // Opens `path`, making it with room for `capacity` stamps when it is missing or empty;
  // an existing trace keeps its own capacity. Anything else already there is refused.
  [[nodiscard]] static tl::expected<TraceFile, std::string> open(const std::string& path,
                                                                 std::uint64_t capacity = kDefaultCapacity);
  TraceFile(TraceFile&& other) noexcept;
  TraceFile& operator=(TraceFile&& other) noexcept;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile();

  void stamp(Stage stage, std::uint64_t frame_id, std::uint64_t t_ns) noexcept;

 private:
  TraceFile(void* mapping, std::size_t size) : mapping_(mapping), size_(size) {}
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

struct TraceContents {
  std::vector<StampRecord> stamps;  // in the order their slots were claimed
  std::uint64_t dropped = 0;        // stamps that found the file full
};

[[nodiscard]] tl::expected<TraceContents, std::string> read_trace(const std::string& path);

}  // namespace ovrin::trace
