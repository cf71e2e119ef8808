#pragma once
// Counts the bytes allocated with operator new on the calling thread between start and
// stop; the test binary replaces the global operator new for this.

#include <cstddef>

namespace ovrin::transport::testing {

void start_counting_allocations();
std::size_t stop_counting_allocations();

}  // namespace ovrin::transport::testing
