#pragma once
// How the network thread is started, open to tests for the case the system refuses.

#include <functional>

#include "ovrin-net/network_thread.hpp"

namespace ovrin::net {

// Runs `body` on a new detached thread; throws std::system_error when it cannot.
using DetachedThreadStarter = std::function<void(std::function<void()> body)>;

void start_network_thread_with(NetworkThreadArgs args, const DetachedThreadStarter& start);

}  // namespace ovrin::net
