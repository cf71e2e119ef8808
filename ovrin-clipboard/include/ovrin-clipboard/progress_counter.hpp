#pragma once
// The byte counter of one transfer: the transfer adds the length of every chunk it
// moves, whoever reports progress reads it. Copies share one counter; it belongs to one
// thread and is not locked.

#include <cstdint>
#include <memory>

namespace ovrin::clipboard {

class ProgressCounter {
 public:
  ProgressCounter() : bytes_(std::make_shared<std::uint64_t>(0)) {}

  void add(std::uint64_t n) const { *bytes_ = n > ~*bytes_ ? ~std::uint64_t{0} : *bytes_ + n; }
  [[nodiscard]] std::uint64_t value() const { return *bytes_; }

 private:
  std::shared_ptr<std::uint64_t> bytes_;
};

}  // namespace ovrin::clipboard
