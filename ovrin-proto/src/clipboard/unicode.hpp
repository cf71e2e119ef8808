#pragma once
// Code points of UTF-8 text for the clipboard rules: white space and lossy decoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../utf8_sequence.hpp"

namespace ovrin::proto::unicode {

using proto::utf8_sequence_length;

// The code point of the well-formed sequence of `len` bytes at `i`.
char32_t decode(std::string_view text, std::size_t i, std::size_t len);

bool is_white_space(char32_t c);

}  // namespace ovrin::proto::unicode
