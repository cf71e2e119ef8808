#pragma once
// Which MIME types a selection offers and which one answers a request. Comparisons are
// exact, case-sensitive byte comparisons.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::clipboard {

// The text types, in order of preference.
inline constexpr std::array<std::string_view, 5> TEXT_MIME_TYPES = {
    "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
inline constexpr std::string_view GNOME_COPIED_FILES = "x-special/gnome-copied-files";
inline constexpr std::string_view URI_LIST = "text/uri-list";

[[nodiscard]] bool is_text_type(std::string_view mime);
[[nodiscard]] bool is_file_list_type(std::string_view mime);
[[nodiscard]] bool has_file_list_type(const std::vector<std::string>& mimes);

// The offered type that answers a request for `requested`: the same type, else for a
// text type the most preferred text type on offer.
[[nodiscard]] std::optional<std::string> match_offered_type(std::string_view requested,
                                                            const std::vector<std::string>& offered);

// The types of a local selection worth offering: no meta targets, no file-list types
// (files go in the offer's file list), no blanks inside, no repeats; any text type
// stands for all five, placed first.
[[nodiscard]] std::vector<std::string> filter_offer_mime_types(const std::vector<std::string>& types);

// The formats to announce locally for a received offer.
[[nodiscard]] std::vector<std::string> offer_formats(const std::vector<std::string>& mimes, bool has_files);

}  // namespace ovrin::clipboard
