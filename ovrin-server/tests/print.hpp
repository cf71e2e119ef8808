#pragma once
// Readable gtest output for the size type.

#include <ostream>

#include <ovrin-va/fit.hpp>

namespace ovrin::va {
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace ovrin::va
