#pragma once
// The GPU tier's way down to the CPU tier while a session streams. The GPU is held until
// the stream leaves it, and it never comes back. A frame captured into memory leaves it
// at once; the first GPU encode that fails leaves it too, and from then on the dmabufs
// still arriving from the old ring are dropped unencoded. After one GPU encode succeeded,
// an encoder failure ends the session instead.

#include <hypr-capture/lease.hpp>

#include "video/gpu_video.hpp"

namespace ovrin::server {

class TierFallback {
 public:
  explicit TierFallback(SharedGpu gpu) : gpu_(std::move(gpu)) {}

  [[nodiscard]] bool on_gpu() const { return gpu_ != nullptr; }
  [[nodiscard]] const SharedGpu& gpu() const { return gpu_; }

  // A frame the encode step must not give the GPU: it arrived in memory.
  [[nodiscard]] bool needs_cpu_for(const hypr::capture::FrameLease& lease) const;
  // A frame to release unencoded: a dmabuf of the ring left behind by a fallback.
  [[nodiscard]] bool drops(const hypr::capture::FrameLease& lease) const;
  // Whether a failed encode is the first one on the GPU, which falls back instead of
  // ending the session.
  [[nodiscard]] bool falls_back_after_failure() const { return on_gpu() && !encoded_once_; }

  void note_encoded() { encoded_once_ = true; }
  // The stream leaves the GPU; the GPU is let go of here.
  void leave_gpu() { gpu_.reset(); }
  // After a failed first encode: capture moves to wl_shm, so dmabufs still on their way
  // belong to the old ring.
  void drop_stale_dmabufs() { dropping_stale_ = true; }

 private:
  SharedGpu gpu_;
  bool encoded_once_ = false;
  bool dropping_stale_ = false;
};

[[nodiscard]] bool is_dmabuf(const hypr::capture::FrameLease& lease);

}  // namespace ovrin::server
