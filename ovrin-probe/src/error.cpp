#include "error.hpp"

#include <fmt/format.h>

namespace ovrin::probe {

std::string ProbeError::full_text() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

std::string ProbeError::report() const {
  std::string text = fmt::format("Error: {}\n", chain_.front());
  if (chain_.size() == 1) return text;
  text += "\nCaused by:\n";
  if (chain_.size() == 2) return text + fmt::format("    {}\n", chain_[1]);
  for (std::size_t i = 1; i < chain_.size(); ++i) text += fmt::format("{:>5}: {}\n", i - 1, chain_[i]);
  return text;
}

}  // namespace ovrin::probe
