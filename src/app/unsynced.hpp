#pragma once
// What of the signed-in profile still waits for the server. Blocking (the database): run it on the blocking pool.
// Never fails.
#include <cstdint>

#include "app/app_handle.hpp"

namespace kelvaro::app {

// Finished slots, notes, screenshots and idle periods not yet accepted by the server: the count the close dialog,
// the sign-out confirmation and the pages show; 0 without a pool or when it cannot be read.
std::int64_t unsynced_count(const AppHandle& app);

}  // namespace kelvaro::app
