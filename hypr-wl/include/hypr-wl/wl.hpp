#pragma once
// Everything of hypr-wl.

#include "hypr-wl/channel.hpp"
#include "hypr-wl/connection.hpp"
#include "hypr-wl/error.hpp"
#include "hypr-wl/event_loop.hpp"
#include "hypr-wl/outputs.hpp"
#include "hypr-wl/seat.hpp"
#include "hypr-wl/target.hpp"
#include "hypr-wl/timestamp.hpp"
#include "hypr-wl/worker.hpp"
