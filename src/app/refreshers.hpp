#pragma once
// Background tasks that keep the local copies of server data fresh, and the start-up permission audit line:
//   - the profile and settings refresher: every 300 s (after a per-installation phase), the signed-in user's
//     profile and the effective tracking settings of the active organisation (settings cache and
//     SharedTrackingSettings);
//   - the projects refresher: one quiet reload at start when active projects lack their organisation name, then
//     every 1800 s (after its own phase) the member's projects of every organisation, then "projects-updated";
//   - the organisation back-fill: once, 2 s after start, fills in a user row without a usable organisation;
//   - the permission audit: once, 0.5 s after start, "ACCESSIBILITY_STATUS granted".
// Failures are logged (or dropped) and the task carries on at its next tick; nothing here stops the program. The
// pool is looked up in the registry at each use (a pass without one does nothing). The user, organisation and
// token are read anew in each pass.
//
// Set-up spawns them, in this order, after registering the pool (`text` = utf8::path_text(app.data_dir)):
//   app.runtime->spawn(profile_settings_refresher(app, root, text, active_org, settings));
//   app.runtime->spawn(projects_refresher(app, root, "projects:" + text));
//   app.runtime->spawn(org_backfill(app, root));
//   app.runtime->spawn(permission_audit(app));
// where `root` is the program's API root (program::api_root) and `active_org`/`settings` are the registered
// ActiveSettingsOrgId and SharedTrackingSettings. The trailing Sleeper parameters are for tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "app/periodic.hpp"
#include "db/models/project.hpp"
#include "db/models/user.hpp"

namespace kelvaro::app {

inline constexpr std::chrono::seconds kProfileRefreshPeriod{300};
inline constexpr std::chrono::seconds kProjectsRefreshPeriod{1800};
inline constexpr std::chrono::milliseconds kOrgBackfillDelay{2000};
inline constexpr std::chrono::milliseconds kPermissionAuditDelay{500};

rt::Task<void> profile_settings_refresher(AppHandle app, api::ApiRoot root, std::string path_text,
                                          ActiveSettingsOrgId active_org, SharedTrackingSettings settings,
                                          std::shared_ptr<Sleeper> sleeper = real_sleeper());
// `phase_text` is "projects:" followed by the data directory's path text.
rt::Task<void> projects_refresher(AppHandle app, api::ApiRoot root, std::string phase_text,
                                  std::shared_ptr<Sleeper> sleeper = real_sleeper());
rt::Task<void> org_backfill(AppHandle app, api::ApiRoot root, std::shared_ptr<Sleeper> sleeper = real_sleeper());
rt::Task<void> permission_audit(AppHandle app, std::shared_ptr<Sleeper> sleeper = real_sleeper());

// How often a rotated token pair that could not be written is tried again.
inline constexpr std::chrono::seconds kCredentialSaveRetryPeriod{30};
// Tries the write of a rotated pair that is still waiting, every kCredentialSaveRetryPeriod: the refresh token the
// file still holds is spent, and only the waiting pair signs the member in at the next start.
rt::Task<void> credential_save_retry(AppHandle app, std::shared_ptr<Sleeper> sleeper = real_sleeper());
// One try of those writes (the exit calls it too); `at_exit` logs a pair that still cannot be written.
void save_waiting_credentials(const AppHandle& app, bool at_exit);

// The pieces of those tasks. The passes block (store and network): the tasks run them on the blocking pool.

// One organisation's server projects as rows of `user_id`: those whose status is exactly "ACTIVE", in order, active,
// created now (full RFC 3339 form), with the organisation's id and name. The sign-in and project commands use the
// same conversion.
std::vector<db::Project> projects_from_remote(const std::vector<api::auth::RemoteProject>& remote, std::int64_t user_id,
                                              const std::string& org_id, const std::string& org_name, UtcTime now);

// One pass of the profile and settings refresher.
void profile_settings_pass(const AppHandle& app, const api::ApiRoot& root, const ActiveSettingsOrgId& active_org,
                           const SharedTrackingSettings& settings);

enum class ReloadForm { Logged, Quiet };
// Reloads the user's projects of every organisation. Per organisation, the rows are replaced in one transaction, so
// a failed save keeps the earlier rows active. Emits "projects-updated" after a successful organisation fetch (the
// logged form only when the list is not empty).
void reload_projects(const AppHandle& app, const api::ApiRoot& root, const db::Pool& pool, const db::User& user,
                     ReloadForm form);
// The start-up pass (quiet reload only when active projects lack their organisation name) and the periodic pass.
void projects_startup_pass(const AppHandle& app, const api::ApiRoot& root);
void projects_periodic_pass(const AppHandle& app, const api::ApiRoot& root);

void org_backfill_pass(const AppHandle& app, const api::ApiRoot& root);

}  // namespace kelvaro::app
