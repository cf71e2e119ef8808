#pragma once
// The encode pipeline's imported capture buffers, keyed by the caller's buffer identity.
// A compositor ring reuses a handful of buffers, so a steady stream imports each once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "ovrin-vk/error.hpp"
#include "ovrin-vk/image.hpp"

namespace ovrin::vk {

// What the cache needs of the GPU: an import, and a wait until no submitted work still
// reads the cached images.
template <class Image>
class ImageImporter {
 public:
  virtual ~ImageImporter() = default;
  [[nodiscard]] virtual Result<Image> import_image(const DmabufDesc& desc) = 0;
  [[nodiscard]] virtual Result<void> wait_idle() = 0;
};

template <class Image>
class ImageCache {
 public:
  // A new identity arriving while more than this many are cached flushes them all.
  static constexpr std::size_t CAPACITY = 8;

  // The image imported for `identity`, importing `desc` on a miss. A failed import or
  // wait leaves the cache as it was.
  [[nodiscard]] Result<Image*> find_or_import(std::uint64_t identity, const DmabufDesc& desc,
                                              ImageImporter<Image>& importer) {
    if (auto found = images_.find(identity); found != images_.end()) return &found->second;
    if (images_.size() >= CAPACITY) {
      if (auto idle = importer.wait_idle(); !idle) return tl::unexpected(std::move(idle.error()));
    }
    auto imported = importer.import_image(desc);
    if (!imported) return tl::unexpected(std::move(imported.error()));
    if (images_.size() >= CAPACITY) images_.clear();
    return &images_.emplace(identity, std::move(*imported)).first->second;
  }

  [[nodiscard]] std::size_t size() const { return images_.size(); }
  [[nodiscard]] bool contains(std::uint64_t identity) const { return images_.contains(identity); }

 private:
  std::map<std::uint64_t, Image> images_;
};

}  // namespace ovrin::vk
