#pragma once
// One UTF-8 sequence: the rule the UTF-8 check and the lossy conversion share.

#include <cstddef>
#include <string_view>

namespace ovrin::proto {

// Length of the well-formed sequence at `i`, or 0 when it is not one; `maximal` then
// gets the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& maximal);

}  // namespace ovrin::proto
