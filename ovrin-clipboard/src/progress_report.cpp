/*
 * Turns transfer reports and clipboard contents into short readable text: percentages, byte sizes
 * in binary units, rates, and labels for MIME types and file lists.
 */
#include "ovrin-clipboard/progress_report.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

#include "ovrin-clipboard/file_list.hpp"
#include "ovrin-clipboard/mime.hpp"

namespace ovrin::clipboard {

// Gives nullopt when the total is missing or zero, and caps the result at 100 when done exceeds
// the total. For example, done 1 and total 3 give 100 / 3 = 33.
std::optional<std::uint64_t> transfer_percent(const TransferProgress& report) {
  if (!report.total || *report.total == 0) return std::nullopt;
  // Wide enough that done x 100 never overflows, so huge counts keep their true ratio.
  __extension__ using Wide = unsigned __int128;
  const Wide percent = Wide{report.done} * 100 / *report.total;
  return percent < 100 ? static_cast<std::uint64_t>(percent) : 100;
}

// 1536 bytes gives "1.5 KiB". Values beyond the largest unit stay in TiB, so 2^50 bytes gives
// "1024.0 TiB".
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
  // This constant rounds to 2^64 as a double, so any rate at or above it saturates here before the
  // cast could overflow.
  constexpr double top = 18446744073709551615.0;
  // Written as a negated comparison so that NaN also returns 0.
  if (!(rate > 0.0)) return 0;
  if (rate >= top) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::string format_transfer_progress(const TransferProgress& report) {
  std::string text = format_size(report.done);
  if (report.total) text += fmt::format(" of {}", format_size(*report.total));
  // The rate is shown only when positive, so a finished or idle transfer shows sizes alone.
  if (report.rate > 0.0) text += fmt::format(", {}/s", format_size(rate_bytes(report.rate)));
  return text;
}

namespace {

std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Parameters after ';' and letter case are ignored: "image/svg+xml; charset=x" gives "SVG image"
// and "Text/HTML" gives "formatted text". Unrecognised types are returned exactly as given,
// untrimmed.
std::string mime_label(std::string_view mime) {
  if (is_text_type(mime)) return "text";
  const std::string essence = ascii_case(utf8::trim_white_space(mime.substr(0, mime.find(';'))), false);
  const auto slash = essence.find('/');
  if (slash != std::string::npos) {
    const std::string_view type = std::string_view(essence).substr(0, slash);
    const std::string_view subtype = std::string_view(essence).substr(slash + 1);
    if (type == "text") return subtype == "html" ? "formatted text" : "text";
    if (type == "image" || type == "audio" || type == "video") {
      const std::string_view format = subtype.substr(0, subtype.find('+'));
      if (!format.empty()) return fmt::format("{} {}", ascii_case(format, true), type);
    }
    if (type == "application" && subtype == "pdf") return "PDF";
    if (type == "application" && subtype == "octet-stream") return "binary data";
  }
  return std::string(mime);
}

// Only files count towards the saturating byte total. The label is the single top-level name when
// there is one, and otherwise a count, so an empty list gives "0 items".
std::pair<std::string, std::uint64_t> files_label(const std::vector<proto::ClipboardFile>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    if (!file.dir) total = file.size > ~total ? std::numeric_limits<std::uint64_t>::max() : total + file.size;
  }
  const std::vector<std::string> top = top_level_names(files);
  std::string label = top.size() == 1 ? top.front() : fmt::format("{} items", top.size());
  return {std::move(label), total};
}

}  // namespace ovrin::clipboard
