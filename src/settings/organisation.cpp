#include "settings/organisation.hpp"

#include "api/auth.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::settings {

namespace {

// The settings commands' target: only they log the resolution, and these lines have always carried it.
constexpr std::string_view kLog = "kelvaro_lib::commands::settings";

}  // namespace

std::optional<std::string> valid_org_id(const std::optional<std::string>& value, std::string_view label) {
  if (!value) return std::nullopt;
  if (uuid::is_any_text_form(*value)) return value;
  if (!label.empty()) {
    log::warn(kLog, "[settings] ignoring invalid {}='{}' while resolving organization settings", label,
              log::escape(*value));
  }
  return std::nullopt;
}

std::optional<std::string> choose_org(const std::optional<std::string>& preferred,
                                      const std::optional<std::string>& user_org, std::string_view label) {
  if (auto id = valid_org_id(preferred, label)) return id;
  return valid_org_id(user_org, label.empty() ? std::string_view{} : std::string_view{"user.org_id"});
}

std::optional<std::string> repair_primary_org_id(const db::Pool& pool, const api::ApiRoot& root, const db::User& user) {
  auto orgs = api::auth::fetch_organizations(root, user.access_token);
  if (!orgs) {
    log::warn(kLog, "[settings] cannot repair org_id: {}", log::escape(orgs.error().message));
    return std::nullopt;
  }
  if (orgs->empty()) {
    log::warn(kLog, "[settings] cannot repair org_id: server returned no organizations");
    return std::nullopt;
  }
  const auto& first = orgs->front();
  if (!uuid::is_any_text_form(first.id)) {
    log::warn(kLog, "[settings] cannot repair org_id: server returned invalid organization id '{}'",
              log::escape(first.id));
    return std::nullopt;
  }
  db::User repaired = user;
  repaired.org_id = first.id;
  repaired.org_name = first.name;
  if (auto me = api::auth::fetch_member_me(root, user.access_token, first.id)) {
    repaired.member_id = me->id;
  } else {
    log::warn(kLog, "[settings] repaired org_id but member_id refresh failed: {}", log::escape(me.error().message));
  }
  if (auto stored = db::User::update_profile(pool, repaired)) {
    log::info(kLog, "[settings] repaired primary org_id for user {}: {}", log::escape(user.remote_id), first.id);
  } else {
    log::warn(kLog, "[settings] failed to persist repaired org_id: {}", log::escape(stored.error().message));
  }
  return first.id;
}

std::optional<std::string> resolve_org(const db::Pool& pool, const api::ApiRoot& root, const db::User& user,
                                       const std::optional<std::string>& candidate, std::string_view label) {
  if (auto id = choose_org(candidate, user.org_id, label)) return id;
  return repair_primary_org_id(pool, root, user);
}

}  // namespace kelvaro::settings
