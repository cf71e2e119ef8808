#pragma once
// Code points of UTF-8 text for the clipboard rules: white space and lossy decoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrin::proto::unicode {

// Length of the well-formed sequence at `i`, or 0 when it is not one; `maximal` then
// gets the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& maximal);

// The code point of the well-formed sequence of `len` bytes at `i`.
char32_t decode(std::string_view text, std::size_t i, std::size_t len);

bool is_white_space(char32_t c);

}  // namespace ovrin::proto::unicode
