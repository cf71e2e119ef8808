#pragma once
// Serving one request of the peer: the transfer is registered in the engine and a local
// task cuts the source into `Data` chunks, never more than MAX_CHUNKS_IN_FLIGHT
// unacknowledged, and ends it with an empty chunk marked done. A failure is logged and
// aborts the transfer towards the peer; the owner is not told.

#include <cstdint>

#include "ovrin-clipboard/chunk_source.hpp"
#include "ovrin-clipboard/engine.hpp"

namespace ovrin::clipboard {

// The owner accepted the request with `reserve_serving` and holds its slot until this returns.
void start_serving(const EngineRef& engine, std::uint32_t id, ChunkSource source);

}  // namespace ovrin::clipboard
