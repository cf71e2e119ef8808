#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::async {

// A failed local task is logged under the transport's target, where it has always been
// looked for.
inline const ovrin::log::Target log_tasks{"ovrin_transport"};

}  // namespace ovrin::async
