#include "sync/screenshots.hpp"

#include <unistd.h>

#include <cerrno>

#include "db/models/time_slot.hpp"
#include "platform/base/log.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/crash/crash.hpp"
#include "sync/token_refresh.hpp"

namespace kelvaro::sync {

namespace {

using api::ApiError;

constexpr std::string_view kSlotScreenshots =
    R"sql(SELECT s.id, s.file_path, t.activity_percent, t.keyboard_percent, t.mouse_percent, s.taken_at, s.client_screenshot_id
           FROM screenshots s
           JOIN time_slots t ON t.id = s.time_slot_id
           WHERE s.time_slot_id = ? AND s.synced = ? AND s.sync_attempts < ?)sql";

Result<PendingScreenshot> read_pending(const db::Row& r) {
  PendingScreenshot s;
  s.id = r.i64("id");
  s.file_path = r.text("file_path");
  s.activity_percent = r.i64("activity_percent");
  s.keyboard_percent = r.i64("keyboard_percent");
  s.mouse_percent = r.i64("mouse_percent");
  s.taken_at = r.text("taken_at");
  s.client_screenshot_id = r.opt_text("client_screenshot_id");
  if (r.error()) return fail(*r.error());
  return s;
}

// Which final state a settled upload leaves, for the file removal's log lines.
enum class Removal { Uploaded, Dedup, PlanRefusal };

void remove_file(const std::string& path, Removal why) {
  if (::unlink(path.c_str()) == 0) {
    switch (why) {
      case Removal::Uploaded:
        log::info(kTarget, "[sync] screenshot file deleted: {}", path);
        break;
      case Removal::Dedup:
        log::info(kTarget, "[sync] screenshot file deleted (409 dedup): {}", path);
        break;
      case Removal::PlanRefusal:
        log::info(kTarget, "[sync] screenshot file deleted (plan refusal): {}", path);
        break;
    }
    return;
  }
  const int err = errno;
  if (err == ENOENT) return;
  const std::string text = os_error_text(err);
  switch (why) {
    case Removal::Uploaded:
      log::warn(kTarget, "[sync] failed to remove screenshot file {}: {}", path, text);
      break;
    case Removal::Dedup:
      log::warn(kTarget, "[sync] failed to remove screenshot file after 409 dedup {}: {}", path, text);
      break;
    case Removal::PlanRefusal:
      log::warn(kTarget, "[sync] failed to remove screenshot file after a plan refusal {}: {}", path, text);
      break;
  }
}

}  // namespace

bool mentions_os_error(std::string_view text, std::string_view code) {
  const std::string needle = "os error " + std::string(code);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return false;
    const std::size_t after = at + needle.size();
    if (after >= text.size() || text[after] < '0' || text[after] > '9') return true;
    from = after;
  }
}

bool is_file_not_found(std::string_view text) {
  return text.find("No such file") != std::string_view::npos || mentions_os_error(text, "2") ||
         text.find("(os error 3)") != std::string_view::npos || text.find("NotFound") != std::string_view::npos ||
         text.find("cannot find the file") != std::string_view::npos ||
         text.find("cannot find the path") != std::string_view::npos;
}

bool is_file_temporarily_unavailable(std::string_view text) {
  return mentions_os_error(text, "32") || text.find("being used by another process") != std::string_view::npos ||
         text.find("sharing violation") != std::string_view::npos;
}

bool is_transient_network_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kNeedles[] = {"error sending request",
                                                  "operation timed out",
                                                  "timed out",
                                                  "connection refused",
                                                  "connection reset",
                                                  "connection closed",
                                                  "broken pipe",
                                                  "network is unreachable",
                                                  "host unreachable",
                                                  "dns error",
                                                  "failed to lookup address",
                                                  "tcp connect error",
                                                  "handshake"};
  for (std::string_view n : kNeedles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

void mark_screenshot_synced(const db::Pool& pool, std::int64_t id, std::string_view label) {
  auto done = execute(pool, "UPDATE screenshots SET synced = ? WHERE id = ?", db::ScreenshotSync::Uploaded, id);
  if (!done) {
    log::warn(kTarget,
              "[sync] screenshot {} ({}): could not mark synced ({}) \u2014 the file is removed anyway; the next cycle "
              "will settle the row via the missing-file path",
              id, label, done.error().message);
  } else if (*done == 0) {
    log::warn(kTarget,
              "[sync] screenshot {} ({}): row vanished before it could be marked synced \u2014 its parent slot was "
              "probably swept; the file is still removed",
              id, label);
  }
}

void mark_screenshot_skipped(const db::Pool& pool, std::int64_t id, std::string_view label) {
  auto done = execute(pool, "UPDATE screenshots SET synced = ? WHERE id = ?", db::ScreenshotSync::Discarded, id);
  if (!done) {
    log::warn(kTarget, "[sync] screenshot {} ({}): could not mark skipped ({}) \u2014 the next cycle will try again",
              id, label, done.error().message);
  } else if (*done == 0) {
    log::warn(kTarget,
              "[sync] screenshot {} ({}): row vanished before it could be marked skipped \u2014 its parent slot was "
              "probably swept",
              id, label);
  }
}

std::string client_screenshot_id_for(const db::Pool& pool, std::int64_t id, const std::optional<std::string>& stored) {
  std::string client_id = stored ? *stored : uuid::new_v4();
  write_or_log(pool, {"store the client id of screenshot", id},
               "UPDATE screenshots SET client_screenshot_id = COALESCE(client_screenshot_id, ?) WHERE id = ?",
               client_id, id);
  return client_id;
}

void upload_slot_screenshots(Cycle& cycle, std::int64_t slot_id, std::string_view time_entry_id) {
  const db::Pool& pool = cycle.engine.pool;
  auto rows = pool.with_connection([&](db::Connection& c) {
    return c.query(kSlotScreenshots, read_pending, slot_id, db::ScreenshotSync::Pending, kAttemptCeiling);
  });
  if (!rows) {
    log::error(kTarget, "[sync] failed to fetch screenshots for slot {}: {} \u2014 skipping uploads", slot_id,
               rows.error().message);
    return;
  }
  for (const PendingScreenshot& shot : *rows) {
    const std::string client_id = client_screenshot_id_for(pool, shot.id, shot.client_screenshot_id);
    handle_screenshot_upload(cycle, shot, client_id, time_entry_id);
  }
}

UploadOutcome handle_screenshot_upload(Cycle& cycle, const PendingScreenshot& shot,
                                       std::string_view client_screenshot_id, std::string_view time_entry_id) {
  const Engine& engine = cycle.engine;
  const api::sync::ScreenshotParams params{
      .time_entry_id = std::string(time_entry_id),
      .client_screenshot_id = std::string(client_screenshot_id),
      .file_path = shot.file_path,
      .taken_at = shot.taken_at,
      .activity_percent = shot.activity_percent,
      .keyboard_activity_percent = shot.keyboard_percent,
      .mouse_activity_percent = shot.mouse_percent,
  };
  auto result = engine.net->upload_screenshot(*engine.client, cycle.token, cycle.context, params);

  if (!result && result.error().has_status(401)) {
    log::info(kTarget, "[sync] screenshot 401 \u2014 refreshing token");
    const std::optional<std::string> token = refresh_token_for_retry(cycle.token, engine);
    if (token) {
      cycle.token = *token;
      result = engine.net->upload_screenshot(*engine.client, cycle.token, cycle.context, params);
    }
  }

  // The server confirms a stored file by its url; an answer without one stored nothing.
  if (result && result->url.empty()) {
    result = tl::unexpected(ApiError::other("the server's reply carries no url for the screenshot"));
  }

  const std::string& path = shot.file_path;
  if (result) {
    mark_screenshot_synced(engine.pool, shot.id, "upload");
    log::info(kTarget, "[sync] screenshot uploaded: {} \u2192 {}", path, result->url);
    remove_file(path, Removal::Uploaded);
    return UploadOutcome::Settled;
  }
  const ApiError& error = result.error();
  const std::string text = error.to_string();
  if (error.has_status(409)) {
    mark_screenshot_synced(engine.pool, shot.id, "409 dedup");
    log::info(kTarget, "[sync] screenshot {} already on server (409 dedup) \u2014 marking synced and removing file",
              path);
    remove_file(path, Removal::Dedup);
    return UploadOutcome::Settled;
  }
  if (error.kind() == ApiError::Kind::Server && error.status() == 403 && error.code() == "PLAN_FEATURE_REQUIRED") {
    mark_screenshot_skipped(engine.pool, shot.id, "plan does not include screenshots");
    log::warn(kTarget, "[sync] screenshot refused by the organization's plan \u2014 dropping (never uploaded): {}",
              path);
    remove_file(path, Removal::PlanRefusal);
    return UploadOutcome::Settled;
  }
  if (is_file_not_found(text)) {
    mark_screenshot_skipped(engine.pool, shot.id, "file missing");
    log::warn(kTarget, "[sync] screenshot file missing, marking skipped (never uploaded): {}", path);
    return UploadOutcome::Settled;
  }
  if (is_file_temporarily_unavailable(text)) {
    log::warn(kTarget, "[sync] screenshot file temporarily unavailable (no penalty): {}", text);
    return UploadOutcome::Transient;
  }
  if (is_transient_network_error(text)) {
    log::warn(kTarget, "[sync] screenshot upload transient network error (no penalty, will retry): {}", text);
    return UploadOutcome::Transient;
  }
  if (error.kind() != ApiError::Kind::Other && error.status() >= 500 && error.status() <= 599) {
    log::warn(kTarget, "[sync] screenshot upload transient server error (no penalty, will retry): {}", text);
    return UploadOutcome::Transient;
  }

  write_or_log(engine.pool, {"count an attempt for screenshot", shot.id},
               "UPDATE screenshots SET sync_attempts = sync_attempts + 1 WHERE id = ?", shot.id);
  auto attempts = engine.pool.with_connection(
      [&](db::Connection& c) { return c.query_i64("SELECT sync_attempts FROM screenshots WHERE id = ?", shot.id); });
  const bool last = attempts && *attempts && **attempts >= kAttemptCeiling;
  // A local failure (a file that cannot be read, a reply that cannot be used) says the same every time: it is
  // reported once, when the row is given up; a server's refusal on every attempt.
  if (engine.host.outlets.reporter && (error.kind() != ApiError::Kind::Other || last)) {
    engine.host.outlets.reporter->capture_message(fmt::format("Screenshot upload failed: {}", text),
                                                  crash::Level::Warning);
  }
  log::warn(kTarget, "[sync] screenshot failed: {}", text);
  if (last) {
    log::warn(kTarget, "[sync] screenshot upload abandoned after {} attempts \u2014 file retained, marked skipped: {}",
              **attempts, path);
    mark_screenshot_skipped(engine.pool, shot.id, "abandoned");
  }
  return UploadOutcome::Failed;
}

}  // namespace kelvaro::sync
