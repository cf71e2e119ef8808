#include "ovrin-va/error.hpp"

#include <fmt/format.h>

namespace ovrin::va {
namespace {

struct Render {
  std::string operator()(const VaError::Va& e) const {
    // The status goes out as it is stored: a VAStatus is an int, shown as its bit pattern.
    return fmt::format("{}: {} ({:#x})", e.call, e.message, static_cast<std::uint32_t>(e.status));
  }
  std::string operator()(const VaError::NoDevice& e) const {
    return fmt::format("no VA-API device: {}", e.detail);
  }
  std::string operator()(const VaError::Bitstream& e) const {
    return fmt::format("bitstream: {}", e.detail);
  }
  std::string operator()(const VaError::Unsupported& e) const {
    return fmt::format("unsupported: {}", e.detail);
  }
  std::string operator()(const VaError::StreamSize& e) const {
    return fmt::format("stream size: {}", e.detail);
  }
  std::string operator()(const VaError::Io& e) const { return fmt::format("io: {}", e.code.message()); }
};

}  // namespace

std::string VaError::text() const { return std::visit(Render{}, value); }

}  // namespace ovrin::va
