#pragma once
// What happens to every slot of a posted batch: reading the server's answer (matching each slot to its result and
// marking it accepted, settled, held or due for another attempt), and handling a request that failed as a whole
// (one-by-one retries, settling the batch, or leaving it for a later cycle). A slot is accepted only after its
// result was read and matched. Synchronous; runs on the sync loop's task.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/sync.hpp"
#include "db/pool.hpp"
#include "sync/batch_build.hpp"
#include "sync/net.hpp"
#include "sync/settle.hpp"

namespace kelvaro::sync {

// A slot the server accepted: (slot id, server id).
using AcceptedSlot = std::pair<std::int64_t, std::string>;

// Matches every slot of `batch` with its result in `answer` and writes the outcome. Returns the accepted slots in
// batch order; the caller then uploads their screenshots and idle periods. An answer that names none of the slots
// (no results, results under other keys, an index pairing that cannot be trusted) charges every slot an attempt
// and sets `failed`: the cycle counts as failed, so the same batch is not posted again and again at once. So does
// a result whose status is a word the client does not know; its slot is charged an attempt, the others are applied.
std::vector<AcceptedSlot> apply_sync_response(const SyncBatch& batch, const api::sync::SyncTimeEntriesResponse& answer,
                                              const db::Pool& pool, bool* failed = nullptr);

// What the one-by-one retries hand back to the cycle.
struct BatchFollowUps {
  // Uploads the screenshots, then the idle periods, of one slot the server just accepted.
  std::function<void(std::int64_t slot_id, const std::string& remote_id)> upload_accepted;
  // Runs the per-cycle maintenance with the number of slots accepted (and followed up) by the retries.
  std::function<void(std::uint32_t accepted)> maintenance;
  // Keeps a slot that fell in a locked period out of the next batches for a while, so it does not head the queue.
  std::function<void(std::int64_t slot_id)> defer;
};

// What the failure handling needs of the cycle: the seam and client for the retries, the cycle's token and
// context, the consecutive failed cycles before this one, the store, the outlets and the follow-ups.
struct BatchFailureContext {
  SyncNet& net;
  const api::ApiClient& client;
  std::string_view access_token;
  const api::sync::SyncClientContext& context;
  std::uint32_t consecutive_failures = 0;
  const db::Pool& pool;
  SyncOutlets outlets{};
  BatchFollowUps follow_ups{};
};

// The whole request for `batch` failed with `error`. Retries the entries one by one (then runs the maintenance
// follow-up), settles or holds the batch, or leaves it untouched; reports to the crash-report service where a
// failure is worth it. Returns whether the cycle counts as failed.
[[nodiscard]] bool handle_batch_failure(const api::ApiError& error, const SyncBatch& batch,
                                        const BatchFailureContext& ctx);

}  // namespace kelvaro::sync
