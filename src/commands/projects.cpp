#include "commands/projects.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "app/refreshers.hpp"
#include "commands/account.hpp"
#include "db/models/project.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::commands {

namespace {
constexpr std::string_view kProjectsLog = "kelvaro_lib::commands::projects";
}  // namespace

Answer cmd_get_projects(const Context& ctx, const NoArgs&) {
  KELVARO_TRY(reach, store_and_server(ctx));
  const db::Pool& pool = reach.pool;
  KELVARO_TRY(user, db::User::get_current(pool));
  json::OrderedJson out = json::OrderedJson::array();
  if (!user) return out;
  KELVARO_TRY(rows, db::Project::get_active(pool, user->id));
  for (const auto& p : rows) out.push_back(p.to_json());
  return out;
}

Answer cmd_refresh_projects(const Context& ctx, const NoArgs&) {
  KELVARO_TRY(reach, store_and_server(ctx));
  const app::AppHandle& app = ctx.app;
  const db::Pool& pool = reach.pool;
  const api::ApiRoot& root = reach.root;
  KELVARO_TRY(user, require_current_user(pool));
  auto orgs = api::auth::fetch_organizations(root, user.access_token);
  if (!orgs) {
    log::warn(kProjectsLog, "[refresh_projects] fetch_organizations failed: {}", log::escape(orgs.error().message));
    orgs = std::vector<api::auth::RemoteOrganization>{};
  }
  if (orgs->empty()) {
    log::warn(kProjectsLog, "[refresh_projects] no orgs returned for user {}", log::escape(user.remote_id));
    return fail("no orgs returned from server");
  }
  log::info(kProjectsLog, "[refresh_projects] fetched {} org(s)", orgs->size());

  std::size_t total = 0;
  std::size_t fetched = 0;
  std::optional<std::string> first_failure;
  for (const auto& org : *orgs) {
    auto remote = api::auth::fetch_member_projects(root, user.access_token, org.id);
    if (!remote) {
      log::warn(kProjectsLog, "[refresh_projects] fetch_member_projects failed for org '{}': {}", log::escape(org.name),
                log::escape(remote.error().message));
      if (!first_failure) first_failure = remote.error().message;
      continue;
    }
    ++fetched;
    const auto rows = app::projects_from_remote(*remote, user.id, org.id, org.name, app.clock->utc_now());
    total += rows.size();
    // Deactivation and save in one transaction: a failed save leaves the organisation's earlier list active
    // instead of an empty project picker.
    if (auto saved = db::Project::replace_for_org(pool, user.id, org.id, rows); !saved) {
      log::warn(kProjectsLog, "[refresh_projects] save failed for org {}: {}", log::escape(org.id),
                log::escape(saved.error().message));
    }
  }
  // Not one list came: that is a failed load, not an organisation without projects (the stored lists stay).
  if (fetched == 0) return fail("projects could not be fetched: " + first_failure.value_or(""));
  log::info(kProjectsLog, "[refresh_projects] saved {} ACTIVE project(s) across {} org(s)", total, orgs->size());
  if (app.events) (void)app.events->emit_all("projects-updated", nullptr);
  return json::OrderedJson(fmt::format("{} orgs, {} projects", orgs->size(), total));
}

}  // namespace kelvaro::commands
