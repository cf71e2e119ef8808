#include "ovrin-clipboard/file_list.hpp"

#include <algorithm>
#include <unordered_set>

#include <ovrin-log/escape.hpp>
#include <ovrin-utf8/utf8.hpp>

#include "ovrin-clipboard/mime.hpp"

namespace ovrin::clipboard {
namespace {

// Punctuation copied unescaped besides ASCII letters and digits; '%' and space are not in it, so a
// literal '%' is always escaped and decoding it back cannot misread it.
constexpr std::string_view URI_SAFE = "/-._~!$&'()*+,;=:@";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns -1 for anything but a hex digit, which parse_file_uri treats as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clamps at the maximum instead of wrapping: ~a is max - a, so b > ~a exactly when a + b would
// overflow; for example a = max - 1 and b = 2 gives ~a = 1 < 2, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > ~a ? ~std::uint64_t{0} : a + b; }

// A path that no directory tree on this platform could hold, or hold sensibly.
bool beyond_entry_limits(std::string_view normalised) {
  // The depth test counts slashes, so "a/b/c" has 2 and is rejected once MAX_ENTRY_DEPTH is 2 or
  // less.
  return normalised.size() > MAX_ENTRY_PATH_BYTES ||
         static_cast<std::size_t>(std::count(normalised.begin(), normalised.end(), '/')) >= MAX_ENTRY_DEPTH;
}

}  // namespace

std::string shown_path(std::string_view path) { return log::shortened_text(path, MAX_SHOWN_PATH_BYTES); }

std::string FileListError::text() const {
  switch (kind_) {
    case Kind::TooMany:
      return std::to_string(value_) + " entries exceed the limit of " + std::to_string(MAX_OFFER_FILES);
    case Kind::TooLarge:
      return "files total " + std::to_string(value_) + " bytes, over the limit of " +
             std::to_string(MAX_OFFER_FILE_BYTES);
    case Kind::PathsTooLong:
      return "paths total " + std::to_string(value_) + " bytes, over the limit of " +
             std::to_string(MAX_OFFER_PATH_BYTES);
    case Kind::BadPath:
      return "unsafe or duplicate path " + shown_path(path_);
  }
  // Reached only if kind_ holds a value outside the enumerators above.
  return {};
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Invalid bytes are replaced before encoding, so the URI always decodes to valid UTF-8 and
  // passes the check in parse_file_uri.
  const std::string text = utf8::to_valid(path);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_ascii_alnum(c) || URI_SAFE.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Each byte of a multibyte character is escaped on its own: "é" (bytes C3 A9) becomes
      // "%C3%A9", and a space becomes "%20".
      const auto b = static_cast<std::uint8_t>(c);
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  return out;
}

std::optional<std::string> file_list_payload(std::string_view mime, const std::vector<std::string>& paths) {
  std::string out;
  if (mime == GNOME_COPIED_FILES) {
    out = "copy";
    for (const auto& p : paths) out += "\nfile://" + percent_encode_path(p);
  } else if (mime == URI_LIST) {
    for (const auto& p : paths) out += "file://" + percent_encode_path(p) + "\r\n";
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> parse_file_uri(std::string_view line) {
  constexpr std::string_view scheme = "file://";
  if (line.substr(0, scheme.size()) != scheme) return std::nullopt;
  line.remove_prefix(scheme.size());
  const auto slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto host = line.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  const auto encoded = line.substr(slash);
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // An escape needs two characters at i + 1 and i + 2, so a trailing "%4" or "%" is rejected.
    if (i + 2 >= encoded.size()) return std::nullopt;  // an escape cut short
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>((hi << 4) | lo);
    i += 2;
  }
  // A decoded %00 is rejected here, as are byte escapes that do not form valid UTF-8.
  if (!utf8::is_valid(path) || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// Lines end in LF with an optional CR. Blank lines and '#' comment lines are skipped, and lines
// that are not local file URIs are dropped one by one, without failing the whole list.
std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // After the last line, text becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = parse_file_uri(line)) out.push_back(std::move(*path));
  }
  return out;
}

// Drops empty and "." components, so "a//./b/" becomes "a/b". It rejects empty text, NUL, a
// leading '/', any "..", a leading "." such as "./a", and input like "//" that leaves nothing.
std::optional<std::string> sanitize_relative_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos || text.front() == '/') return std::nullopt;
  std::string out;
  bool first = true;
  while (true) {
    const auto slash = text.find('/');
    const auto piece = text.substr(0, slash);
    if (first && piece == ".") return std::nullopt;
    first = false;
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out += '/';
      out.append(piece);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Checks the count and the summed raw path bytes first, then each entry in order. An entry fails
// if it does not normalise, exceeds the entry limits, repeats an earlier entry after normalising
// ("a/b" and "a//b" clash), or is a directory with a nonzero size. The byte total is checked last,
// and the first failure is returned.
tl::expected<void, FileListError> validate_file_list(const std::vector<proto::ClipboardFile>& files) {
  if (files.size() > MAX_OFFER_FILES) return tl::unexpected(FileListError::too_many(files.size()));
  std::size_t path_bytes = 0;
  for (const auto& f : files) path_bytes += f.path.size();
  if (path_bytes > MAX_OFFER_PATH_BYTES) return tl::unexpected(FileListError::paths_too_long(path_bytes));
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    auto normalised = sanitize_relative_path(f.path);
    if (!normalised || beyond_entry_limits(*normalised) || !seen.insert(std::move(*normalised)).second ||
        (f.dir && f.size != 0)) {
      return tl::unexpected(FileListError::bad_path(f.path));
    }
    // Saturating, so very large announced sizes cannot wrap round to a total under the limit.
    if (!f.dir) total = saturating_add(total, f.size);
  }
  if (total > MAX_OFFER_FILE_BYTES) return tl::unexpected(FileListError::too_large(total));
  return {};
}

// Paths that fail to normalise are skipped. Names are kept in first-seen order without repeats:
// {"a/x", "a/y", "b"} gives {"a", "b"}.
std::vector<std::string> top_level_names(const std::vector<proto::ClipboardFile>& files) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& f : files) {
    auto normalised = sanitize_relative_path(f.path);
    if (!normalised) continue;
    auto first = normalised->substr(0, normalised->find('/'));
    if (seen.insert(first).second) out.push_back(std::move(first));
  }
  return out;
}

}  // namespace ovrin::clipboard
