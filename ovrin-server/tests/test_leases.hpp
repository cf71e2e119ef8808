#pragma once
// Captured frames made by hand: a buffer flagged as dmabuf or wl_shm whose lease records
// the commands it sends to the (absent) capture thread.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <hypr-capture/command.hpp>
#include <hypr-capture/lease.hpp>

namespace ovrin::server::testing {

struct LeaseSpec {
  bool dmabuf = true;
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::uint32_t fourcc = hypr::capture::kFourccXrgb8888;
  std::size_t slot = 0;
  std::uint64_t generation = 1;
  std::uint32_t transform = 0;
};

// Every command the leases and handles of a test sent.
using CommandLog = std::shared_ptr<std::vector<hypr::capture::thread::Cmd>>;

inline hypr::capture::CommandSender recorder(const CommandLog& log) {
  return [log](hypr::capture::thread::Cmd cmd) {
    log->push_back(cmd);
    return true;
  };
}

// A dmabuf-flagged buffer has no pixels behind it; a wl_shm one is a memory file of
// mid-grey pixels the CPU tier can read.
inline hypr::capture::FrameLease test_lease(const LeaseSpec& spec, const CommandLog& log) {
  auto buffer = std::make_shared<hypr::capture::CaptureBuffer>();
  buffer->width = spec.width;
  buffer->height = spec.height;
  buffer->fourcc = spec.fourcc;
  buffer->slot = spec.slot;
  buffer->generation = spec.generation;
  buffer->modifier = hypr::capture::kModLinear;
  if (spec.dmabuf) {
    buffer->planes = {{16, spec.width * 4}};
    buffer->storage = hypr::capture::DmabufStorage{};
  } else {
    buffer->planes = {{0, spec.width * 4}};
    ovrin::fd::UniqueFd memfd(::memfd_create("ovrin-test-lease", MFD_CLOEXEC));
    const std::vector<std::uint8_t> grey(std::size_t{spec.width} * spec.height * 4, 0x80);
    if (::write(memfd.get(), grey.data(), grey.size()) != static_cast<ssize_t>(grey.size())) return {};
    buffer->storage = hypr::capture::ShmStorage{std::move(memfd), nullptr};
  }
  return hypr::capture::FrameLease(recorder(log), std::move(buffer), {}, 0, 0, spec.transform);
}

}  // namespace ovrin::server::testing
