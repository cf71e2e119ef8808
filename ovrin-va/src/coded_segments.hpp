#pragma once
// A coded buffer, waited for and mapped for as long as this lives (unmapped after,
// whatever happens), seen as its list of segments.

#include <cstdint>
#include <span>

#include "ovrin-va/objects.hpp"

namespace ovrin::va {

class MappedCodedBuffer {
 public:
  // vaSyncBuffer, then vaMapBuffer.
  [[nodiscard]] static Result<MappedCodedBuffer> map(const VaBuffer& buffer);
  MappedCodedBuffer(MappedCodedBuffer&& other) noexcept;
  MappedCodedBuffer& operator=(MappedCodedBuffer&&) = delete;
  ~MappedCodedBuffer();

  // Calls `visit` with each segment's bytes (none for a null `buf`) and ORs the status
  // words; at most 1024 segments are walked.
  template <class Visit>
  std::uint32_t for_each_segment(Visit visit) const {
    std::uint32_t status = 0;
    const auto* segment = static_cast<const VACodedBufferSegment*>(first_);
    for (int n = 0; segment != nullptr && n < 1024; ++n) {
      if (segment->buf != nullptr) visit(std::span(static_cast<const std::uint8_t*>(segment->buf), segment->size));
      status |= segment->status;
      segment = static_cast<const VACodedBufferSegment*>(segment->next);
    }
    return status;
  }

 private:
  MappedCodedBuffer(const VaBuffer& buffer, void* first) : buffer_(&buffer), first_(first) {}

  const VaBuffer* buffer_;
  void* first_;
};

}  // namespace ovrin::va
