#include "received_path.hpp"

namespace ovrin::probe {

std::optional<std::string> sanitize_relative_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos || text.front() == '/') return std::nullopt;
  std::string out;
  bool first = true;
  while (true) {
    const auto slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    if (first && piece == ".") return std::nullopt;
    first = false;
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

tl::expected<std::filesystem::path, std::string> join_received_path(const std::filesystem::path& dir,
                                                                    const ovrin::proto::ClipboardFile& entry) {
  auto relative = sanitize_relative_path(entry.path);
  if (!relative) return tl::unexpected(std::string("unsafe path"));
  return dir / *relative;
}

}  // namespace ovrin::probe
