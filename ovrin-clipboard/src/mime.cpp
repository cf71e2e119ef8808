/*
 * Classifies and filters clipboard MIME type names. The text types are handled as one family,
 * file-list types are handled apart from other formats, and selection meta targets are kept out of
 * offers.
 */
#include "ovrin-clipboard/mime.hpp"

#include <algorithm>

#include <ovrin-utf8/utf8.hpp>

namespace ovrin::clipboard {
namespace {

// Selection protocol targets that name no data format of their own.
constexpr std::array<std::string_view, 7> META_TARGETS = {
    "DELETE", "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "INSERT_PROPERTY", "INSERT_SELECTION"};

bool contains(const auto& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// white_space_at sets len to the width of the character at i, and the loop steps by it.
bool has_inner_space(std::string_view text) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    if (utf8::white_space_at(text, i, len)) return true;
  }
  return false;
}

}  // namespace

bool is_text_type(std::string_view mime) { return contains(TEXT_MIME_TYPES, mime); }

bool is_file_list_type(std::string_view mime) { return mime == GNOME_COPIED_FILES || mime == URI_LIST; }

bool has_file_list_type(const std::vector<std::string>& mimes) {
  return std::any_of(mimes.begin(), mimes.end(), [](const std::string& m) { return is_file_list_type(m); });
}

// An exact match wins. Otherwise a request for any text type is served by the first text type, in
// TEXT_MIME_TYPES order, that the offer contains.
std::optional<std::string> match_offered_type(std::string_view requested, const std::vector<std::string>& offered) {
  if (contains(offered, requested)) return std::string(requested);
  if (!is_text_type(requested)) return std::nullopt;
  for (auto text : TEXT_MIME_TYPES) {
    if (contains(offered, text)) return std::string(text);
  }
  return std::nullopt;
}

// Each type is trimmed, and empty names, meta targets, file-list types and names with inner white
// space are dropped. Any text type collapses into the full TEXT_MIME_TYPES list placed in front,
// and the other types keep their first-seen order without repeats.
std::vector<std::string> filter_offer_mime_types(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  bool text_seen = false;
  for (const auto& raw : types) {
    const auto type = utf8::trim_white_space(raw);
    if (type.empty() || contains(META_TARGETS, type) || is_file_list_type(type) || has_inner_space(type)) continue;
    if (is_text_type(type)) {
      text_seen = true;
    } else if (!contains(out, type)) {
      out.emplace_back(type);
    }
  }
  if (text_seen) out.insert(out.begin(), TEXT_MIME_TYPES.begin(), TEXT_MIME_TYPES.end());
  return out;
}

// File-list types are removed from mimes and added back at the end only when has_files is set,
// with URI_LIST first.
std::vector<std::string> offer_formats(const std::vector<std::string>& mimes, bool has_files) {
  std::vector<std::string> out;
  for (const auto& m : mimes) {
    if (!is_file_list_type(m)) out.push_back(m);
  }
  if (has_files) {
    out.emplace_back(URI_LIST);
    out.emplace_back(GNOME_COPIED_FILES);
  }
  return out;
}

}  // namespace ovrin::clipboard
