#include "sync/batch_results.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "db/models/time_slot.hpp"
#include "db/reused_statement.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "sync/refusal.hpp"
#include "sync/store.hpp"
#include "sync/target.hpp"

namespace kelvaro::sync {

namespace {

using api::ApiError;
using api::sync::SyncEntryResult;

// Outcome of the accept statement for one slot.
enum class Accept { Marked, NotWaiting, Failed };

struct AcceptOutcome {
  Accept kind = Accept::Failed;
  std::string error;
};

// Marks the slot accepted only while it is still waiting, so a slot settled meanwhile by another writer keeps its
// state; its usage rows follow only when the slot itself changed.
constexpr std::string_view kAccept =
    "UPDATE time_slots SET synced = ?3, remote_id = ?1, sync_attempts = 0 WHERE id = ?2 AND synced = ?4";
constexpr std::string_view kAcceptUsage = "UPDATE app_usage SET synced = ?2 WHERE id = ?1";

// The accept statements of one connection, prepared once for a whole answer.
struct Accepting {
  explicit Accepting(db::Connection& c) : conn(c), accept(c, kAccept), usage(c, kAcceptUsage) {}
  db::Connection& conn;
  db::ReusedStatement accept;
  db::ReusedStatement usage;
};

// The accept statement and, when it changed the slot, its usage rows; the caller holds the transaction.
AcceptOutcome run_accept(Accepting& a, const SyncSlotMeta& meta, const std::string& remote_id) {
  auto changed = a.accept.run(remote_id, meta.slot_id, db::SlotSync::Uploaded, db::SlotSync::Pending);
  if (!changed) return {Accept::Failed, changed.error().message};
  if (*changed == 0) return {Accept::NotWaiting, {}};
  // A usage row left pending is marked by the cleanup after the cycle, which takes the rows of uploaded slots.
  for (const std::int64_t id : meta.app_usage_ids) {
    if (auto marked = a.usage.run(id, db::AppUsageSync::Uploaded); !marked) {
      log::warn(kTarget, "[sync] could not mark app usage {} of slot {} uploaded: {}", id, meta.slot_id,
                marked.error().message);
    }
  }
  return {Accept::Marked, {}};
}

// One slot on its own: the slot and its usage rows change together, in one transaction when one can be had.
AcceptOutcome accept_slot(const db::Pool& pool, const SyncSlotMeta& meta, const std::string& remote_id) {
  auto lent = pool.acquire();
  if (!lent) return {Accept::Failed, lent.error().message};
  Accepting a(**lent);
  auto tx = a.conn.begin();
  auto outcome = run_accept(a, meta, remote_id);
  if (outcome.kind == Accept::Marked && tx) {
    if (auto committed = tx->commit(); !committed) return {Accept::Failed, committed.error().message};
  }
  return outcome;
}

void add_attempt(const db::Pool& pool, std::int64_t slot_id) {
  write_or_log(pool, {"count an attempt for slot", slot_id},
               "UPDATE time_slots SET sync_attempts = sync_attempts + 1 WHERE id = ?", slot_id);
}

// One more attempt; true when that was the slot's last one.
bool add_last_attempt(const db::Pool& pool, std::int64_t slot_id) {
  add_attempt(pool, slot_id);
  auto attempts = pool.with_connection(
      [&](db::Connection& c) { return c.query_i64("SELECT sync_attempts FROM time_slots WHERE id = ?", slot_id); });
  return attempts && *attempts && **attempts >= kAttemptCeiling;
}

// A conflict for a slot posted before means the server already holds it: its screenshots stay.
Screenshots on_conflict(const SyncSlotMeta& meta) {
  return meta.posted_before ? Screenshots::Keep : Screenshots::Retire;
}

std::string shown(const std::optional<std::string>& code) {
  return code ? log::escape(*code) : std::string("none");
}

// A result's start in the form the metas keep: UTC, whole seconds, "+00:00"; a text that does not read stays as
// it is.
std::string normalized_start(const std::string& text) {
  auto parsed = timefmt::parse_rfc3339(text);
  return parsed ? utc_rfc3339_offset(*parsed) : text;
}

// Which answer a refused result came in: the batch's own, or that of a single post of the one-by-one retry.
enum class Answer { Batch, OneByOne };

// What a refused result does to its slot. Inside the one-by-one retry a policy code is charged an attempt like any
// other refused entry; in the batch's answer it holds the slot.
void apply_refusal(const db::Pool& pool, const SyncSlotMeta& meta, const SyncEntryResult& result, Answer answer) {
  const auto code = refused_code(result);
  const Verdict verdict = classify(result, answer == Answer::OneByOne ? PolicyCodes::Charge : PolicyCodes::Hold);
  switch (verdict.kind) {
    case Refusal::Permanent:
      log::warn(kTarget, "[sync] server permanently rejected slot {} (reason: {}) — skipping", meta.slot_id,
                shown(code));
      settle_slot_locally(pool, meta.slot_id, verdict.reason, db::SlotSync::SettledLocally);
      return;
    case Refusal::Conflict:
      if (answer == Answer::OneByOne) {
        log::warn(kTarget, "[sync] individual retry slot {} hit IDEMPOTENCY_CONFLICT — permanently discarding",
                  meta.slot_id);
      } else {
        log::warn(kTarget, "[sync] slot {} hit idempotency conflict — permanently discarding", meta.slot_id);
      }
      settle_slot_locally(pool, meta.slot_id, verdict.reason, db::SlotSync::SettledLocally);
      return;
    case Refusal::Policy:
      log::warn(kTarget, "[sync] a tracking policy refused slot {} (reason: {}) — holding", meta.slot_id, shown(code));
      settle_slot_locally(pool, meta.slot_id, verdict.reason, db::SlotSync::HeldByPolicy);
      return;
    case Refusal::Deferrable:
    case Refusal::BadRequest:
    case Refusal::Transient:
      log::warn(kTarget, "[sync] server rejected slot {} (reason: {}) — incrementing attempts", meta.slot_id,
                shown(code));
      add_attempt(pool, meta.slot_id);
      return;
  }
}

// For every slot the index of its result, or nothing when it has none.
std::vector<std::optional<std::size_t>> match_results(const SyncBatch& batch,
                                                      const std::vector<SyncEntryResult>& results, const db::Pool& pool,
                                                      bool& charged) {
  const std::size_t n = batch.metas.size();
  std::vector<std::optional<std::size_t>> matched(n);
  const bool by_client_id =
      std::all_of(results.begin(), results.end(), [](const auto& r) { return !r.client_id.empty(); });
  const bool by_start =
      !by_client_id && std::all_of(results.begin(), results.end(), [](const auto& r) { return !r.started_at.empty(); });

  if (!by_client_id && !by_start) {
    log::warn(kTarget, "[sync] server returned neither clientId nor startedAt — index-based matching");
    if (results.size() != n) {
      for (const auto& meta : batch.metas) {
        log::error(kTarget,
                   "[sync] index-based fallback unsafe: server returned {} entries for {} slots (slot {}) — "
                   "incrementing attempts, skipping",
                   results.size(), n, meta.slot_id);
        add_attempt(pool, meta.slot_id);
      }
      charged = true;
      return matched;
    }
    // Position alone cannot tell a reordered answer: every pair must also agree on the duration.
    const bool agree = std::all_of(results.begin(), results.end(), [&](const SyncEntryResult& r) {
      const auto i = static_cast<std::size_t>(&r - results.data());
      return r.normalized_duration_seconds && *r.normalized_duration_seconds == batch.metas[i].duration_seconds;
    });
    if (!agree) {
      for (const auto& meta : batch.metas) {
        log::error(kTarget,
                   "[sync] index-based fallback unsafe: results do not confirm their slots (slot {}) — "
                   "incrementing attempts, skipping",
                   meta.slot_id);
        add_attempt(pool, meta.slot_id);
      }
      charged = true;
      return matched;
    }
    for (std::size_t i = 0; i < n; ++i) matched[i] = i;
    return matched;
  }

  if (by_start) log::warn(kTarget, "[sync] server did not return clientId — matching by startedAt");
  std::map<std::string, std::size_t, std::less<>> keyed;
  for (std::size_t i = 0; i < results.size(); ++i) {
    keyed[by_client_id ? results[i].client_id : normalized_start(results[i].started_at)] = i;  // later ones win
  }
  for (std::size_t s = 0; s < n; ++s) {
    const auto& meta = batch.metas[s];
    if (auto it = keyed.find(by_client_id ? meta.client_id : meta.started_at); it != keyed.end()) {
      matched[s] = it->second;
      continue;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].client_id == meta.client_id) {
        matched[s] = i;
        break;
      }
    }
    if (!matched[s]) {
      log::warn(kTarget, "[sync] no result for slot {} (client_id={}) — skipping without penalty", meta.slot_id,
                log::escape(meta.client_id));
    }
  }
  return matched;
}

void report(const BatchFailureContext& ctx, const ApiError& error, const SyncBatch& batch, std::string_view message,
            crash::Level level, std::string_view stage, std::size_t success, std::size_t failures) {
  capture_sync_failure(ctx.outlets, message, level, stage, error, batch.metas, success, failures);
}

// A single post of the one-by-one retry that the server refused as a whole.
void retry_refused_request(const BatchFailureContext& ctx, const SyncSlotMeta& meta, const ApiError& e) {
  const Verdict verdict = classify(e);
  switch (verdict.kind) {
    case Refusal::Deferrable:
      log::warn(kTarget, "[sync] individual entry fell in a locked period — keeping, no penalty: {}",
                log::escape(e.to_string()));
      emit_plain(ctx.outlets, "period-locked");
      if (ctx.follow_ups.defer) ctx.follow_ups.defer(meta.slot_id);
      return;
    case Refusal::Conflict:
      log::warn(kTarget, "[sync] individual entry 409 conflict — permanently discarding: {}",
                log::escape(e.to_string()));
      settle_slot_locally(ctx.pool, meta.slot_id, verdict.reason, db::SlotSync::SettledLocally, on_conflict(meta));
      return;
    case Refusal::Policy:
      log::warn(kTarget, "[sync] individual entry refused by a tracking policy: {}", log::escape(e.to_string()));
      settle_slot_locally(ctx.pool, meta.slot_id, verdict.reason, db::SlotSync::HeldByPolicy);
      emit_policy_refused(ctx.outlets, verdict.reason);
      return;
    case Refusal::Permanent:
      log::warn(kTarget, "[sync] individual entry permanent rejection: {}", log::escape(e.to_string()));
      settle_slot_locally(ctx.pool, meta.slot_id, verdict.reason, db::SlotSync::SettledLocally);
      if (is_access_revoked_reason(verdict.reason)) emit_plain(ctx.outlets, "project-access-revoked");
      return;
    case Refusal::BadRequest:
      log::warn(kTarget, "[sync] individual entry 400 (bad data): {}", log::escape(e.to_string()));
      add_attempt(ctx.pool, meta.slot_id);
      return;
    case Refusal::Transient:
      log::warn(kTarget, "[sync] individual entry transient error (no penalty): {}", log::escape(e.to_string()));
      return;
  }
}

bool retry_one_by_one(const ApiError& error, const SyncBatch& batch, const BatchFailureContext& ctx) {
  const auto permanent = permanent_sync_error_reason(error);
  log::warn(kTarget, "[sync] batch failed with {} — trying individual entries",
            permanent                       ? "permanent rejection"
            : error.has_status(409)         ? "409"
            : is_deferrable_conflict(error) ? "a locked period"
                                            : "400");
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  std::uint32_t accepted = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const SyncSlotMeta& meta = batch.metas[i];
    auto answer = ctx.net.sync_time_entries(ctx.client, ctx.access_token, ctx.context, {batch.entries[i]});
    if (answer && answer->entries.empty()) {
      log::warn(kTarget, "[sync] individual retry for slot {} got empty response — no penalty", meta.slot_id);
      ++failed;
      continue;
    }
    if (answer) {
      ++succeeded;
      const SyncEntryResult& result = answer->entries.front();
      if (result.synced && !result.time_entry_id.empty()) {
        const auto outcome = accept_slot(ctx.pool, meta, result.time_entry_id);
        if (outcome.kind == Accept::Marked) {
          log::info(kTarget, "[sync] slot {} → remote {} ✓", meta.slot_id, log::escape(result.time_entry_id));
          if (ctx.follow_ups.upload_accepted) ctx.follow_ups.upload_accepted(meta.slot_id, result.time_entry_id);
          ++accepted;
        } else if (outcome.kind == Accept::NotWaiting) {
          log::warn(kTarget,
                    "[sync] individual slot {} parent update affected 0 rows (already synced/skipped) — not marking "
                    "children",
                    meta.slot_id);
        } else {
          log::error(kTarget,
                     "[sync] failed to mark individual slot {} synced — keeping pending, children not synced: {}",
                     meta.slot_id, outcome.error);
          add_attempt(ctx.pool, meta.slot_id);
        }
      } else if (result.synced) {
        log::error(kTarget, "[sync] individual slot {} reported synced with an empty remote id — keeping pending",
                   meta.slot_id);
        add_attempt(ctx.pool, meta.slot_id);
      } else {
        ++failed;
        apply_refusal(ctx.pool, meta, result, Answer::OneByOne);
      }
      continue;
    }

    ++failed;
    retry_refused_request(ctx, meta, answer.error());
  }

  log::info(kTarget, "[sync] individual sync result: {} succeeded, {} failed", succeeded, failed);
  if (failed > 0) {
    if (succeeded == 0) {
      report(ctx, error, batch, "Sync failed: all individual retries failed", crash::Level::Error,
             "individual_retry_total_failure", succeeded, failed);
    } else {
      report(ctx, error, batch, "Sync partially failed: some individual retries failed", crash::Level::Warning,
             "individual_retry_partial_failure", succeeded, failed);
    }
  }
  if (ctx.follow_ups.maintenance) ctx.follow_ups.maintenance(accepted);
  return succeeded == 0 && failed > 0;
}

void settle_all(const BatchFailureContext& ctx, const SyncBatch& batch, std::string_view closing, db::SlotSync synced) {
  for (const auto& meta : batch.metas) settle_slot_locally(ctx.pool, meta.slot_id, closing, synced);
}

// A conflict or an unprocessable answer for the whole request may be passing (a lock, a proxy): the slot is charged an
// attempt like any refused request and settled with `closing` only once its attempts are spent.
void charge_until_spent(const ApiError& error, const SyncBatch& batch, const BatchFailureContext& ctx,
                        std::string_view closing) {
  const bool unprocessable = closing == reason::kServerUnprocessable;
  const std::size_t slots = batch.size();
  for (const auto& meta : batch.metas) {
    if (!add_last_attempt(ctx.pool, meta.slot_id)) {
      log::warn(kTarget, "[sync] single entry refused ({}) — incrementing attempts: {}", closing,
                log::escape(error.to_string()));
      continue;
    }
    if (unprocessable) {
      log::warn(kTarget, "[sync] single-entry permanent rejection — skipping slot");
      report(ctx, error, batch, "Sync failed: single entry permanent rejection", crash::Level::Error,
             "single_entry_permanent_rejection", 0, slots);
      settle_slot_locally(ctx.pool, meta.slot_id, closing, db::SlotSync::SettledLocally);
    } else {
      log::warn(kTarget, "[sync] single-entry 409 conflict — permanently discarding slot: {}",
                log::escape(error.to_string()));
      report(ctx, error, batch, "Sync failed: single entry 409 conflict", crash::Level::Warning,
             "single_entry_409_conflict", 0, slots);
      settle_slot_locally(ctx.pool, meta.slot_id, closing, db::SlotSync::SettledLocally, on_conflict(meta));
    }
  }
}

// Transient: only a long run of failures, or a refusal that is not a server fault, is worth a report.
void report_transient(const ApiError& error, const SyncBatch& batch, const BatchFailureContext& ctx) {
  const std::size_t slots = batch.size();
  const std::uint32_t n = ctx.consecutive_failures;
  const std::uint16_t status = error.kind() == ApiError::Kind::Other ? 0 : error.status();
  if (status == 0 || (status >= 500 && status <= 599)) {
    if (n >= 5) {
      report(ctx, error, batch, "Sync failing: server unreachable", crash::Level::Warning, "transient_server_error", 0,
             slots);
    }
  } else if (status == 401) {
    if (n >= 5) {
      report(ctx, error, batch, "Sync failing: session not accepted", crash::Level::Warning,
             "unauthorized_after_refresh", 0, slots);
    }
  } else if (status != 404) {
    report(ctx, error, batch, "Sync failed: request rejected", crash::Level::Error, "request_rejected", 0, slots);
  }
  log::warn(kTarget, "[sync] transient error — slots will be retried without penalty");
}

}  // namespace

std::vector<AcceptedSlot> apply_sync_response(const SyncBatch& batch, const api::sync::SyncTimeEntriesResponse& answer,
                                              const db::Pool& pool, bool* failed) {
  std::vector<AcceptedSlot> accepted;
  bool charged = false;  // the index pairing charged every slot already
  const auto matched = match_results(batch, answer.entries, pool, charged);
  const bool none = !batch.empty() && std::none_of(matched.begin(), matched.end(), [](const auto& m) { return m; });
  if (failed != nullptr) *failed = none;
  if (none && !charged) {
    for (const auto& meta : batch.metas) add_attempt(pool, meta.slot_id);
  }

  // The accepts of one answer share a connection and a transaction (a commit per slot would cost more than the rest
  // of the work). A slot counts as accepted once its transaction committed. Settling and attempts write through
  // other connections, so the open transaction is committed before them.
  auto lent = pool.acquire();
  std::optional<Accepting> accepting;
  if (lent) accepting.emplace(**lent);
  std::optional<db::Transaction> tx;
  std::vector<AcceptedSlot> pending;
  const auto mark_accepted = [&](const AcceptedSlot& a) {
    log::info(kTarget, "[sync] slot {} → remote {} ✓", a.first, log::escape(a.second));
    accepted.push_back(a);
  };
  const auto mark_failed = [&](std::int64_t slot_id, const std::string& error) {
    log::error(kTarget, "[sync] failed to mark slot {} synced — keeping pending, children not synced: {}", slot_id,
               error);
    add_attempt(pool, slot_id);
  };
  const auto commit = [&] {
    if (!tx) return;
    auto committed = tx->commit();
    tx.reset();
    for (const auto& a : pending) {
      if (committed) {
        mark_accepted(a);
      } else {
        mark_failed(a.first, committed.error().message);
      }
    }
    pending.clear();
  };

  for (std::size_t s = 0; s < batch.metas.size(); ++s) {
    if (!matched[s]) continue;
    const SyncSlotMeta& meta = batch.metas[s];
    const SyncEntryResult& result = answer.entries[*matched[s]];
    if (result.unknown_status) {
      commit();
      log::warn(kTarget, "[sync] slot {} answered with an unknown status — incrementing attempts, cycle failed",
                meta.slot_id);
      add_attempt(pool, meta.slot_id);
      if (failed != nullptr) *failed = true;
      continue;
    }
    if (!result.synced) {
      commit();
      apply_refusal(pool, meta, result, Answer::Batch);
      continue;
    }
    if (result.time_entry_id.empty()) {
      commit();
      log::error(kTarget, "[sync] slot {} reported synced but with an empty remote id — keeping pending", meta.slot_id);
      add_attempt(pool, meta.slot_id);
      continue;
    }
    if (!accepting) {
      mark_failed(meta.slot_id, lent.error().message);
      continue;
    }
    if (!tx) {
      if (auto begun = accepting->conn.begin()) tx.emplace(std::move(*begun));
    }
    const auto outcome = run_accept(*accepting, meta, result.time_entry_id);
    switch (outcome.kind) {
      case Accept::Marked:
        if (tx) {
          pending.emplace_back(meta.slot_id, result.time_entry_id);
        } else {
          mark_accepted({meta.slot_id, result.time_entry_id});
        }
        break;
      case Accept::NotWaiting:
        log::warn(kTarget,
                  "[sync] slot {} parent update affected 0 rows (already synced/skipped) — not marking children",
                  meta.slot_id);
        break;
      case Accept::Failed:
        commit();
        mark_failed(meta.slot_id, outcome.error);
        break;
    }
  }
  commit();
  return accepted;
}

bool handle_batch_failure(const ApiError& error, const SyncBatch& batch, const BatchFailureContext& ctx) {
  log::error(kTarget, "[sync] failed: {}", log::escape(error.to_string()));
  const Verdict verdict = classify(error);
  // A refusal of the whole request may be about one slot in it (a locked period refuses the whole request for one
  // slot in it): the others are tried on their own. So is any 400, a policy code sent with one included.
  const bool about_a_slot = verdict.kind == Refusal::Deferrable || verdict.kind == Refusal::Conflict ||
                            verdict.kind == Refusal::Permanent || error.has_status(400);
  if (batch.size() >= 2 && about_a_slot) return retry_one_by_one(error, batch, ctx);

  const std::size_t slots = batch.size();
  switch (verdict.kind) {
    case Refusal::Deferrable:
      log::warn(kTarget, "[sync] single entry fell in a locked period — keeping, no penalty: {}",
                log::escape(error.to_string()));
      emit_plain(ctx.outlets, "period-locked");
      if (ctx.follow_ups.defer) {
        for (const auto& meta : batch.metas) ctx.follow_ups.defer(meta.slot_id);
      }
      return true;
    case Refusal::Conflict:
      charge_until_spent(error, batch, ctx, verdict.reason);
      return true;
    case Refusal::Policy:
      log::warn(kTarget, "[sync] single entry refused by a tracking policy: {}", log::escape(error.to_string()));
      settle_all(ctx, batch, verdict.reason, db::SlotSync::HeldByPolicy);
      emit_policy_refused(ctx.outlets, verdict.reason);
      return true;
    case Refusal::Permanent:
      if (verdict.reason == reason::kServerUnprocessable) {
        charge_until_spent(error, batch, ctx, verdict.reason);
        return true;
      }
      log::warn(kTarget, "[sync] single-entry permanent rejection — skipping slot");
      report(ctx, error, batch, "Sync failed: single entry permanent rejection", crash::Level::Error,
             "single_entry_permanent_rejection", 0, slots);
      settle_all(ctx, batch, verdict.reason, db::SlotSync::SettledLocally);
      if (is_access_revoked_reason(verdict.reason)) {
        log::warn(kTarget,
                  "[sync] access revoked ({}) — signalling frontend to refresh projects and stop a session on a "
                  "now-inaccessible project",
                  verdict.reason);
        emit_plain(ctx.outlets, "project-access-revoked");
      }
      return true;
    case Refusal::BadRequest:
      log::warn(kTarget, "[sync] single-entry 400 — bad data, incrementing attempts");
      report(ctx, error, batch, "Sync failed: single entry bad request", crash::Level::Error,
             "single_entry_bad_request", 0, slots);
      for (const auto& meta : batch.metas) add_attempt(ctx.pool, meta.slot_id);
      return true;
    case Refusal::Transient:
      report_transient(error, batch, ctx);
      return true;
  }
  return true;
}

}  // namespace kelvaro::sync
