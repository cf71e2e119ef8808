#include "ovrin-transport/clipboard/progress_report.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace ovrin::transport {

std::optional<std::uint64_t> transfer_percent(const TransferProgress& report) {
  if (!report.total || *report.total == 0) return std::nullopt;
  // Wide enough that done x 100 never overflows, so huge counts keep their true ratio.
  __extension__ using Wide = unsigned __int128;
  const Wide percent = Wide{report.done} * 100 / *report.total;
  return percent < 100 ? static_cast<std::uint64_t>(percent) : 100;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> units{"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

namespace {

// The rate as whole bytes; NaN and negative rates give 0, huge ones saturate.
std::uint64_t rate_bytes(double rate) {
  constexpr double top = 18446744073709551615.0;
  if (!(rate > 0.0)) return 0;
  if (rate >= top) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::string format_transfer_progress(const TransferProgress& report) {
  std::string text = format_size(report.done);
  if (report.total) text += fmt::format(" of {}", format_size(*report.total));
  if (report.rate > 0.0) text += fmt::format(", {}/s", format_size(rate_bytes(report.rate)));
  return text;
}

}  // namespace ovrin::transport
