#include "error.hpp"

#include <fmt/format.h>
#include <ovrin-log/escape.hpp>

namespace ovrin::probe {

std::string ProbeError::full_text() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

std::string ProbeError::report() const {
  // A message may hold what a server sent; it must not forge lines of its own.
  const auto line = [this](std::size_t i) { return ovrin::log::escape_controls(chain_[i]); };
  std::string text = fmt::format("Error: {}\n", line(0));
  if (chain_.size() == 1) return text;
  text += "\nCaused by:\n";
  if (chain_.size() == 2) return text + fmt::format("    {}\n", line(1));
  for (std::size_t i = 1; i < chain_.size(); ++i) text += fmt::format("{:>5}: {}\n", i - 1, line(i));
  return text;
}

}  // namespace ovrin::probe
