#pragma once
// The member's projects for the pages: the stored list, and its refresh from the server. Blocking (store and
// network): run on the runtime's blocking pool. Both need the store and the server root (see store_and_server).
#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"

namespace kelvaro::commands {

// The signed-in user's active projects, by organisation name and then name; [] when nobody is signed in.
[[nodiscard]] Answer cmd_get_projects(const Context& ctx, const NoArgs&);

// Per organisation of the member, the stored projects become the server's list; then "projects-updated".
// Answers "{} orgs, {} projects"; "no orgs returned from server" when the server lists none or cannot list them.
[[nodiscard]] Answer cmd_refresh_projects(const Context& ctx, const NoArgs&);

}  // namespace kelvaro::commands
