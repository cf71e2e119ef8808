#pragma once
// An owned file descriptor, closed when its owner goes.

#include "ovrin-fd/unique_fd.hpp"

namespace hypr::capture {

class UniqueFd : public ovrin::fd::UniqueFd {
 public:
  using ovrin::fd::UniqueFd::UniqueFd;
};

}  // namespace hypr::capture
