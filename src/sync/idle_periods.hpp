#pragma once
// Uploads of idle periods once their slot has a server id: those of a slot the cycle just got accepted, and the
// cycle's own pass over idle periods of slots accepted earlier. Each row is uploaded, kept for a later cycle
// without penalty, or charged one failed attempt. Blocking; runs inside the sync cycle.
#include <cstdint>
#include <string_view>

#include "sync/engine.hpp"

namespace kelvaro::sync {

// The slot's pending idle periods (below the attempt ceiling), one after another, under `time_entry_id`.
void sync_idle_periods(Cycle& cycle, std::int64_t slot_id, std::string_view time_entry_id);

// Every pending idle period of the profile whose slot the server already holds.
void sync_pending_idle_periods(Cycle& cycle);

}  // namespace kelvaro::sync
