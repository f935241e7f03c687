#include "sync/batch.hpp"

#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "sync/batch_results.hpp"
#include "sync/idle_periods.hpp"
#include "sync/maintenance.hpp"
#include "sync/screenshots.hpp"
#include "sync/token_refresh.hpp"

namespace kelvaro::sync {

namespace {

constexpr BatchOutcome kFailed{.ended = true, .failed = true, .accepted = 0};
// A slot in a locked period is tried again after this long (and on every start of the program).
constexpr auto kLockedPeriodRetry = std::chrono::hours(1);

// The slots kept out of this cycle's batch: those deferred by a locked period whose time has not come.
std::set<std::int64_t> deferred_slots(const Engine& engine) {
  const MonoTime now = engine.host.clock->mono_now();
  std::lock_guard lock(engine.state->slots_mu);
  std::set<std::int64_t> out;
  auto& until = engine.state->deferred_until;
  for (auto it = until.begin(); it != until.end();) {
    if (it->second <= now) {
      it = until.erase(it);
    } else {
      out.insert(it->first);
      ++it;
    }
  }
  return out;
}

Result<SyncBatch> build(const Engine& engine, std::int64_t profile_id, std::int64_t idle_timeout) {
  auto batch = build_entries(profile_id, idle_timeout, engine.pool, engine.host.clock.get(), deferred_slots(engine));
  if (!batch) return batch;
  std::lock_guard lock(engine.state->slots_mu);
  for (auto& meta : batch->metas)
    meta.posted_before = meta.posted_before || engine.state->unanswered.contains(meta.slot_id);
  return batch;
}

// A post without a reply may still have reached the server: a later conflict for these slots means it did.
void remember_unanswered(const Engine& engine, const SyncBatch& batch) {
  std::lock_guard lock(engine.state->slots_mu);
  for (const auto& meta : batch.metas) engine.state->unanswered.insert(meta.slot_id);
}

void follow_up(Cycle& cycle, std::int64_t slot_id, const std::string& remote_id) {
  upload_slot_screenshots(cycle, slot_id, remote_id);
  sync_idle_periods(cycle, slot_id, remote_id);
}

}  // namespace

BatchOutcome deliver_batch(Cycle& cycle, std::uint64_t idle_timeout_secs, std::uint32_t consecutive_failures) {
  const Engine& engine = cycle.engine;
  const auto idle_timeout = static_cast<std::int64_t>(idle_timeout_secs);
  auto batch = build(engine, cycle.profile_id, idle_timeout);
  if (!batch) {
    log::error(kTarget, "[sync] failed to fetch slots: {}", batch.error().message);
    return kFailed;
  }
  if (batch->empty()) return {};
  log::info(kTarget, "[sync] syncing {} slot(s)", batch->size());
  auto answer = engine.net->sync_time_entries(*engine.client, cycle.token, cycle.context, batch->entries);

  if (!answer && answer.error().has_status(401)) {
    log::info(kTarget, "[sync] 401 \u2014 refreshing token");
    std::optional<std::string> token;
    {
      std::lock_guard lock(*engine.refresh_lock);
      auto current = db::User::get_current(engine.pool);
      if (current && *current && (*current)->access_token != cycle.token) {
        log::info(kTarget, "[sync] token already refreshed by another task, reusing");
        token = (*current)->access_token;
      } else {
        token = try_refresh(engine);
      }
    }
    if (!token) return kFailed;
    cycle.token = *token;
    auto rebuilt = build(engine, cycle.profile_id, idle_timeout);
    if (!rebuilt) {
      log::error(kTarget, "[sync] rebuild after 401 failed: {}", rebuilt.error().message);
      return kFailed;
    }
    batch = std::move(rebuilt);
    if (batch->empty()) return {};
    answer = engine.net->sync_time_entries(*engine.client, cycle.token, cycle.context, batch->entries);
  }

  if (answer) {
    log::info(kTarget, "[sync] synced={} failed={}", answer->synced, answer->failed);
    BatchOutcome outcome;
    bool failed = false;
    for (const auto& [slot_id, remote_id] : apply_sync_response(*batch, *answer, engine.pool, &failed)) {
      follow_up(cycle, slot_id, remote_id);
      ++outcome.accepted;
    }
    outcome.failed = failed;
    return outcome;
  }
  if (answer.error().kind() == api::ApiError::Kind::Other) remember_unanswered(engine, *batch);

  // The one-by-one retries keep the token the batch was sent with, even when a follow-up upload refreshes it.
  const std::string batch_token = cycle.token;
  const BatchFailureContext ctx{
      .net = *engine.net,
      .client = *engine.client,
      .access_token = batch_token,
      .context = cycle.context,
      .consecutive_failures = consecutive_failures,
      .pool = engine.pool,
      .outlets = engine.host.outlets,
      .follow_ups = BatchFollowUps{
          .upload_accepted = [&cycle](std::int64_t slot_id,
                                      const std::string& remote_id) { follow_up(cycle, slot_id, remote_id); },
          .maintenance =
              [&cycle](std::uint32_t accepted) { post_sync_maintenance(cycle.engine, accepted, cycle.profile_id); },
          .defer =
              [&engine](std::int64_t slot_id) {
                std::lock_guard lock(engine.state->slots_mu);
                engine.state->deferred_until[slot_id] = engine.host.clock->mono_now() + kLockedPeriodRetry;
              }},
  };
  return {.ended = true, .failed = handle_batch_failure(answer.error(), *batch, ctx), .accepted = 0};
}

}  // namespace kelvaro::sync
