#pragma once
// Which organisation's tracking settings a caller wants. An organisation id is valid when it is a UUID in any
// standard text form; a valid id is used exactly as received (two ids name one organisation only when their texts
// are equal), since the server, not this program, decides what an id names.
//
// Blocking where it reaches the server or the store (repair_primary_org_id, resolve_org): call those from the
// runtime's blocking pool. The rest are pure and any thread may call them.
#include <optional>
#include <string>
#include <string_view>

#include "api/root.hpp"
#include "db/models/user.hpp"
#include "db/pool.hpp"

namespace kelvaro::settings {

// `value` when it is a valid organisation id, else none. A present but invalid value is logged ("[settings]
// ignoring invalid {label}='{value}' while resolving organization settings") unless `label` is empty.
std::optional<std::string> valid_org_id(const std::optional<std::string>& value, std::string_view label = {});

// `preferred` when it is a valid organisation id, else the user's own `user_org` when that is one, else none. With a
// `label`, an invalid value is logged as valid_org_id does: the preferred one under `label`, the user's under
// "user.org_id". Without one nothing is logged (the background pickers run too often for a line each time).
std::optional<std::string> choose_org(const std::optional<std::string>& preferred,
                                      const std::optional<std::string>& user_org, std::string_view label = {});

// The member's first organisation on the server becomes the user's primary one: the row gets its org_id, org_name
// and a fresh member_id where the server gives one (a failed write is logged and the id still returned). None when
// the server fails, lists none, or gives an invalid first id; no later entry is tried. `user` is not changed.
std::optional<std::string> repair_primary_org_id(const db::Pool& pool, const api::ApiRoot& root, const db::User& user);

// The settings commands' organisation: choose_org with `label`, then the repair.
std::optional<std::string> resolve_org(const db::Pool& pool, const api::ApiRoot& root, const db::User& user,
                                       const std::optional<std::string>& candidate, std::string_view label);

}  // namespace kelvaro::settings
