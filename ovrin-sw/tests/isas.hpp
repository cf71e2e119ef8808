#pragma once
// The instruction sets this processor can run, for tests that compare them.

#include <vector>

#include "ovrin-sw/kernels.hpp"

namespace ovrin::sw::testing_isas {

inline std::vector<Isa> available() {
  std::vector<Isa> out{Isa::Portable};
  if (isa_available(Isa::Avx2)) out.push_back(Isa::Avx2);
  return out;
}

}  // namespace ovrin::sw::testing_isas
