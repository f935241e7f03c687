#pragma once
// The member's projects for the pages: the stored list, and its refresh from the server. Blocking (store and
// network): called from the runtime's blocking pool.
#include <string>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "db/pool.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

// The signed-in user's active projects, by organisation name and then name; [] when nobody is signed in.
[[nodiscard]] Result<json::OrderedJson> cmd_get_projects(const db::Pool& pool);

// Per organisation of the member, the stored projects become the server's list; then "projects-updated".
// Answers "{} orgs, {} projects"; "no orgs returned from server" when the server lists none or cannot list them.
[[nodiscard]] Result<std::string> cmd_refresh_projects(const app::AppHandle& app, const db::Pool& pool,
                                                       const api::ApiRoot& root);

}  // namespace kelvaro::commands
