// take_screenshot's work: from one capture request to stored `screenshots` rows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/utf8.hpp"
#include "platform/base/uuid.hpp"
#include "screenshot/actor.hpp"
#include "screenshot/permissions.hpp"

namespace kelvaro::screenshot {

namespace {

constexpr std::string_view kStoreTarget = "kelvaro_lib::screenshot::actor";
constexpr std::uintmax_t kBlankFrameBytes = 1024;

bool usable_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Creates `dir` and its missing parents, each new one owner-only; the errno of the first failure, or 0.
int make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path walk;
  for (const auto& part : dir) {
    walk /= part;
    if (::mkdir(walk.c_str(), 0700) == 0) continue;
    const int e = errno;
    if (e == EEXIST) {
      struct stat st {};
      if (::stat(walk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ENOTDIR;
    }
    // An unreadable ancestor that already exists (EACCES on "/home") is fine as long as the next level works.
    if (e == EACCES || e == EPERM) {
      struct stat st {};
      if (::stat(walk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return e;
  }
  return 0;
}

// The length of a file, 0 when it cannot be read.
std::uintmax_t length_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace

Result<std::filesystem::path> screens_dir(const std::filesystem::path& data_dir, std::string_view remote_id) {
  if (!usable_component(remote_id)) return fail("unusable profile id");
  return data_dir / "profiles" / std::string(remote_id) / "screens";
}

bool take_screenshot_blocking(const ShotRequest& request, const StoreDeps& deps) {
  const std::string& reason = request.reason;
  if (!deps.capture->is_trusted()) {
    log::warn(kStoreTarget, "[screenshot] Screen Recording permission not granted — skipping ({})", reason);
    return false;
  }
  auto profile = deps.current_profile();
  if (!profile || !*profile || !usable_component(**profile)) {
    log::warn(kStoreTarget, "[screenshot] no active profile — skipping ({})", reason);
    return false;
  }
  auto data_dir = deps.data_dir();
  if (!data_dir) {
    log::error(kStoreTarget, "[screenshot] failed to resolve screenshot dir ({}): {}", reason,
               data_dir.error().message);
    return false;
  }
  const std::filesystem::path dir = *screens_dir(*data_dir, **profile);
  if (int e = make_dirs(dir); e != 0) {
    log::error(kStoreTarget, "[screenshot] failed to create screenshot dir {}: {}", dir.string(), os_error_text(e));
    return false;
  }
  permissions::restrict_dir(dir);

  std::vector<MonitorResult> results;
  try {
    results = deps.capture->capture(dir);
  } catch (const std::exception& e) {
    results.clear();
    results.emplace_back(fail(fmt::format("spawn_blocking panicked: {}", e.what())));
  } catch (...) {
    results.clear();
    results.emplace_back(fail("spawn_blocking panicked: unknown exception"));
  }

  if (!deps.tracking.load() && !request.closing) {
    log::info(kStoreTarget, "[screenshot] discarding capture ({}) — tracking stopped while it ran", reason);
    for (const auto& r : results) {
      if (!r) continue;
      if (::unlink(r->c_str()) != 0 && errno != ENOENT) {
        log::warn(kStoreTarget, "[screenshot] could not remove discarded capture {}: {}", r->string(),
                  os_error_text(errno));
      }
    }
    return false;
  }

  const std::string taken_at = timefmt::rfc3339_shortest(deps.clock->utc_now());
  bool stored = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (!r) {
      log::error(kStoreTarget, "[screenshot] capture error monitor {} ({}): {}", i, reason, r.error().message);
      // The page tells the member that this desktop lets no screenshot be taken.
      if (r.error().code == kNoCaptureBackend && deps.events) {
        (void)deps.events->emit_to("main", "screenshots-unavailable", r.error().message);
      }
      continue;
    }
    const std::uintmax_t length = length_of(*r);
    if (length < kBlankFrameBytes) {
      log::warn(kStoreTarget, "[screenshot] monitor {} file too small ({} bytes) — likely blank frame, discarding ({})",
                i, length, reason);
      ::unlink(r->c_str());
      continue;
    }
    std::int64_t slot = request.slot_id;
    if (auto found = deps.rows->slot_at(taken_at, request.slot_id); found && *found) slot = **found;
    const std::string file_path = utf8::path_text(*r);
    if (auto ins = deps.rows->insert(slot, file_path, taken_at, uuid::new_v4()); !ins) {
      log::error(kStoreTarget,
                 "[screenshot] db insert failed monitor {} ({}): {} (slot {}) — retaining file {} for later recovery",
                 i, reason, ins.error().message, slot, file_path);
      continue;
    }
    log::info(kStoreTarget, "[screenshot] saved monitor {} ({}): {} (slot {})", i, reason, file_path, slot);
    if (!stored && deps.events) (void)deps.events->emit_to("main", "screenshot-taken", file_path);
    stored = true;
    if (deps.wake_sync) deps.wake_sync();
  }
  return stored;
}

}  // namespace kelvaro::screenshot
