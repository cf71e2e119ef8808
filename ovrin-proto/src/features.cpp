/*
 * Reports the protocol features this build supports, here the single name "lock-state".
 */
#include "ovrin-proto/features.hpp"

namespace ovrin::proto {

std::vector<std::string> supported_features() { return {"lock-state"}; }

}  // namespace ovrin::proto
