#pragma once
// Which organisation's tracking settings are in force, and the commands that fetch and switch them. The settings
// go into SharedTrackingSettings before the organisation goes into ActiveSettingsOrgId; each cell is locked only
// to copy or replace its value. The fetching bodies block (store and network): run them on the runtime's blocking
// pool.
#include <optional>
#include <string>
#include <string_view>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "db/models/user.hpp"
#include "db/pool.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"
#include "settings/in_force.hpp"

namespace kelvaro::commands {

// Where the commands fetch settings from (the registered timer's tracking flag for the cache's audit lines), and the
// registered cells they put them in force in.
settings::Source settings_source(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root);
settings::InForce settings_in_force(const app::AppHandle& app);

// Fetches the settings of the organisation in force again and puts them in force. No fallback: a failed fetch is
// the answer and nothing changes.
[[nodiscard]] Answer cmd_refresh_settings(const Context& ctx, const NoArgs&);

// Puts the settings of `org_id` (the selected project's organisation; none: the user's own) in force; the same
// organisation as the one in force is a no-op. A failed fetch falls back to the cached settings of that
// organisation, else nothing changes.
[[nodiscard]] Answer cmd_apply_project_settings(const Context& ctx, const std::optional<std::string>& org_id);

// {screenshots, activity, apps, urls, full_url, network_info} of the settings in force (built-in answers before
// set-up registered them). Never fails; does not block.
[[nodiscard]] Answer cmd_get_data_collection_status(const Context& ctx, const NoArgs&);

}  // namespace kelvaro::commands
