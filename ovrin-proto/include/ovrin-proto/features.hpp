#pragma once

#include <string>
#include <vector>

namespace ovrin::proto {

// The protocol feature strings of this build, for HelloAck and the clients' capabilities.
[[nodiscard]] std::vector<std::string> supported_features();

}  // namespace ovrin::proto
