#include "timer/idle_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/models/time_slot.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "timer/handlers.hpp"
#include "timer/time_rules.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kIdleWindowLog = "kelvaro_lib::timer::actor";

shell::WindowOptions idle_window_options(std::string path) {
  shell::WindowOptions o;
  o.label = "idle";
  o.path = std::move(path);
  o.title = "Kelvaro";
  o.inner_size = {360, 470};
  o.resizable = false;
  o.decorations = false;
  o.center = true;
  o.always_on_top = true;
  o.sticky = true;
  o.background = shell::Rgba{248, 251, 255, 255};
  return o;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string idle_window_path(std::uint64_t idle_secs, IdleWindowReason reason) {
  return fmt::format("/idle?idle_secs={}&reason={}", idle_secs, wire_name(reason));
}

bool open_idle_window(shell::Windows& windows, shell::EventSink& events, shell::Notifier& notifier,
                      const IdleWindowCounters& counters, std::uint64_t idle_secs, IdleWindowReason reason) {
  const std::string path = idle_window_path(idle_secs, reason);
  if (windows.exists("idle")) {
    log::info(kIdleWindowLog, "[window] idle: closing stale idle window, deferring rebuild");
    counters.mark_closed_by_program();
    (void)windows.close("idle");
    return true;
  }
  log::info(kIdleWindowLog, "[window] creating 'idle' webview (idle_secs={})", idle_secs);
  if (auto built = windows.create(idle_window_options(path)); !built) {
    log::error(kIdleWindowLog, "[timer] failed to open idle window: {} — deferring", built.error().message);
    return true;
  }
  (void)windows.set_always_on_top("idle", true);
  (void)windows.unminimize("idle");
  (void)windows.show("idle");
  (void)events.emit_to("main", "idle-active", nlohmann::ordered_json(true));
  if (windows.exists("main")) {
    (void)windows.set_always_on_top("main", false);
    (void)windows.set_enabled("main", false);
  }
  (void)windows.show("idle");
  (void)windows.focus("idle");
  if (idle_secs <= 59) {
    try_notify(notifier, "Timer paused — open Kelvaro to keep or discard that time.");
  } else {
    try_notify(notifier, fmt::format("Timer paused after {} min away — open Kelvaro to keep or discard that time.",
                                     idle_secs / 60));
  }
  counters.mark_opened();
  return false;
}

Result<void> emit_idle_update(shell::EventSink& events, const IdlePayload& payload) {
  return events.emit_all("timer-idle-update", to_json(payload));
}

bool persist_idle_period(SlotDb& db, std::optional<std::int64_t> slot_id, std::int64_t profile_id,
                         std::int64_t held_secs, UtcTime idle_started_at, UtcTime idle_ended_at) {
  const auto [start, end] = storage_timestamps(idle_started_at, idle_ended_at);
  const std::string start_text = storage_text(start);

  std::optional<std::int64_t> target;
  if (held_secs > 0) {
    target = slot_id;
  } else {
    // The open slot held no work before the span: the newest stored work slot that began no later than the span.
    auto found = db.query_i64(
        "SELECT id FROM time_slots WHERE profile_id = ? AND is_break = 0 AND duration_secs > 0 AND synced NOT IN (?, "
        "?) AND started_at <= ? ORDER BY started_at DESC, id DESC LIMIT 1",
        {profile_id, db::stored(db::SlotSync::SettledLocally), db::stored(db::SlotSync::HeldByPolicy), start_text});
    if (found) target = *found;
  }
  if (!target) {
    log::info(kIdleWindowLog, "[timer] idle period skipped: no persisted work slot to attach to");
    return false;
  }

  const std::int64_t duration = storage_duration_secs(start, end);
  if (duration == 0) return false;
  auto inserted = db.exec(
      "INSERT INTO idle_periods (time_slot_id, started_at, ended_at, duration_secs, client_idle_id) VALUES (?, ?, ?, "
      "?, ?)",
      {*target, start_text, storage_text(end), duration, uuid::new_v4()});
  if (!inserted) {
    log::warn(kIdleWindowLog, "[timer] failed to save idle period: {}", inserted.error().message);
    return false;
  }
  log::info(kIdleWindowLog, "[timer] idle period recorded: duration={}s slot={}", duration, *target);
  return true;
}

RemoveResult remove_screenshot_file(const std::filesystem::path& file,
                                    const std::vector<std::filesystem::path>& allowed_dirs) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == ".." || !file.has_parent_path()) {
    return {RemoveOutcome::Refused,
            fmt::format("{} is not a file in a screenshot directory", log::escape(file.string()))};
  }
  Fd dir;
  dir.fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {RemoveOutcome::AlreadyGone, {}};
    return {RemoveOutcome::Failed, errno_text(err)};
  }
  struct stat dir_st {};
  if (::fstat(dir.fd, &dir_st) != 0) return {RemoveOutcome::Failed, errno_text(errno)};
  bool allowed = false;
  for (const auto& d : allowed_dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dir_st.st_dev &&
        st.st_ino == dir_st.st_ino) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    return {RemoveOutcome::Refused,
            fmt::format("{} is not in a screenshot directory — left in place", log::escape(file.string()))};
  }
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return {RemoveOutcome::AlreadyGone, {}};
    return {RemoveOutcome::Failed, errno_text(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {RemoveOutcome::Refused,
            fmt::format("{} is not a regular file — left in place", log::escape(file.string()))};
  }
  // unlinkat never follows a link: had the entry been swapped meanwhile, only the entry itself would go.
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return {RemoveOutcome::AlreadyGone, {}};
    return {RemoveOutcome::Failed, errno_text(err)};
  }
  return {RemoveOutcome::Removed, {}};
}

void discard_idle_screenshots(SlotDb& db, std::int64_t profile_id, UtcTime idle_started_at,
                              const std::vector<std::filesystem::path>& allowed_dirs) {
  auto rows = db.query(
      "SELECT s.id, s.file_path FROM screenshots s JOIN time_slots t ON t.id = s.time_slot_id WHERE t.profile_id = ? "
      "AND s.synced = ? AND datetime(s.taken_at) >= datetime(?)",
      {profile_id, db::stored(db::ScreenshotSync::Pending), storage_text(idle_started_at)});
  if (!rows) {
    log::warn(kIdleWindowLog, "[screenshot] could not scan for idle screenshots: {}", rows.error().message);
    return;
  }
  for (const SqlRow& row : *rows) {
    const auto* id = row.size() > 0 ? std::get_if<std::int64_t>(&row[0]) : nullptr;
    const auto* path = row.size() > 1 ? std::get_if<std::string>(&row[1]) : nullptr;
    if (!id) continue;
    if (auto marked =
            db.exec("UPDATE screenshots SET synced = ? WHERE id = ?", {db::stored(db::ScreenshotSync::Discarded), *id});
        !marked) {
      log::warn(kIdleWindowLog, "[screenshot] could not mark screenshot {} discarded, keeping file: {}", *id,
                marked.error().message);
      continue;
    }
    if (!path) continue;
    const RemoveResult removed = remove_screenshot_file(*path, allowed_dirs);
    switch (removed.outcome) {
      case RemoveOutcome::Removed:
        log::info(kIdleWindowLog, "[screenshot] discarded screenshot {} taken during idle (file removed)", *id);
        break;
      case RemoveOutcome::AlreadyGone:
        break;
      case RemoveOutcome::Refused:
      case RemoveOutcome::Failed:
        log::warn(kIdleWindowLog, "[screenshot] could not remove idle screenshot file: {}", removed.error);
        break;
    }
  }
}

}  // namespace kelvaro::timer
