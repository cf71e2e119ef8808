#include "failure.hpp"

namespace ovrin::server {

Failure Failure::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

}  // namespace ovrin::server
