#pragma once
// Which organisation's tracking settings are in force, and the commands that fetch and switch them. The settings
// go into SharedTrackingSettings before the organisation goes into ActiveSettingsOrgId; each cell is locked only
// to copy or replace its value. Blocking (store and network): called from the runtime's blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "db/models/user.hpp"
#include "db/pool.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

// `value` when it is a UUID text (used as received), else none; a present but invalid value is logged with
// `label`.
std::optional<std::string> valid_org_id(const std::optional<std::string>& value, std::string_view label);

// The member's first organisation on the server becomes the user's primary one (row: org_id, org_name and a fresh
// member_id where the server gives one). None when the server lists none, fails, or gives an invalid first id.
std::optional<std::string> repair_primary_org_id(const db::Pool& pool, const api::ApiRoot& root, const db::User& user);

// The user's effective settings in `org_id`, stored in the settings cache on the way (a failed cache write is
// passed over). The fetch's error text otherwise, with nothing stored.
[[nodiscard]] Result<TrackingSettings> fetch_and_cache_tracking_settings(const app::AppHandle& app,
                                                                         const db::Pool& pool, const api::ApiRoot& root,
                                                                         const db::User& user, std::string_view org_id);

// Fetches the settings of the organisation in force again and puts them in force. No fallback: a failed fetch is
// the answer and nothing changes.
[[nodiscard]] Result<void> cmd_refresh_settings(const app::AppHandle& app, const db::Pool& pool,
                                                const api::ApiRoot& root);

// Puts the settings of `org_id` (the selected project's organisation; none: the user's own) in force; the same
// organisation as the one in force is a no-op. A failed fetch falls back to the cached settings of that
// organisation, else nothing changes.
[[nodiscard]] Result<void> cmd_apply_project_settings(const app::AppHandle& app, const db::Pool& pool,
                                                      const api::ApiRoot& root,
                                                      const std::optional<std::string>& org_id);

// {screenshots, activity, apps, urls, full_url, network_info} of the settings in force (built-in answers before
// set-up registered them). Never fails; does not block.
json::OrderedJson cmd_get_data_collection_status(const app::AppHandle& app);

}  // namespace kelvaro::commands
