/*
 * Holds the process-wide stamping front end: stage names and words, the monotonic clock, and stamp
 * calls that forward to one TraceFile opened lazily from OVRIN_TRACE_FILE. The function-local
 * static opens it once, at the first call to active, stamp or stamp_at from any thread; later
 * calls only read the cached pointer.
 */
#include "ovrin-trace/stamp.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ovrin-trace/trace_file.hpp"

namespace ovrin::trace {
namespace {

// Opened at the first stamp and kept to the end of the process, so a stamp from any
// thread finds the mapping alive.
TraceFile* process_trace() noexcept {
  // The lambda runs once, and concurrent first callers wait for it. A missing or empty variable,
  // or a failed open, caches null for the rest of the process, so the open is never retried.
  static TraceFile* const file = []() -> TraceFile* {
    const char* path = std::getenv("OVRIN_TRACE_FILE");
    if (path == nullptr || *path == '\0') return nullptr;
    auto opened = TraceFile::open(path);
    if (!opened) {
      // The failure is reported once, on stderr, and stamping stays off.
      std::fprintf(stderr, "OVRIN_TRACE_FILE: %s; no stamps kept\n", opened.error().c_str());
      return nullptr;
    }
    // The heap copy is never freed, so no static destructor unmaps the file at exit.
    return new TraceFile(std::move(*opened));
  }();
  return file;
}

}  // namespace

std::string_view stage_name(Stage stage) noexcept {
  switch (stage) {
    case Stage::CaptureReady: return "capture ready";
    case Stage::StepStart: return "frame step start";
    case Stage::EncodeDone: return "encode done";
    case Stage::Written: return "written";
    case Stage::Received: return "received";
    case Stage::Decoded: return "decoded";
    case Stage::PollTaken: return "poll take";
    case Stage::TextureImported: return "texture import";
    case Stage::Snapshot: return "snapshot";
    case Stage::Painted: return "painted";
  }
  // Reached only for a value that is none of the enumerators, such as a cast from an out-of-range
  // number.
  return "?";
}

std::string_view stage_word(Stage stage) noexcept {
  switch (stage) {
    case Stage::CaptureReady: return "capture";
    case Stage::StepStart: return "step";
    case Stage::EncodeDone: return "encoded";
    case Stage::Written: return "written";
    case Stage::Received: return "received";
    case Stage::Decoded: return "decoded";
    case Stage::PollTaken: return "polled";
    case Stage::TextureImported: return "imported";
    case Stage::Snapshot: return "snapshot";
    case Stage::Painted: return "painted";
  }
  return "?";
}

std::uint64_t monotonic_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds scaled to nanoseconds plus the nanosecond part; 64 bits hold about 584 years of
  // it.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

bool active() noexcept { return process_trace() != nullptr; }

void stamp(Stage stage, std::uint64_t frame_id) noexcept {
  // When inactive this costs the static's guard check and a null test; the clock is read only when
  // a file is open.
  if (auto* file = process_trace()) file->stamp(stage, frame_id, monotonic_ns());
}

void stamp_at(Stage stage, std::uint64_t frame_id, std::uint64_t t_ns) noexcept {
  if (auto* file = process_trace()) file->stamp(stage, frame_id, t_ns);
}

}  // namespace ovrin::trace
