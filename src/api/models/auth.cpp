#include "api/models/auth.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/crash/crash.hpp"

namespace kelvaro::api::models::auth {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

Result<void> object(const wire::Json& v, std::string_view name) {
  return wire::expect_object(v, name);
}

}  // namespace

std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto secs = *seconds > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*seconds);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now, secs, &sum)) return kMax;
  return sum;
}

Result<RemoteUser> RemoteUser::from_json(const wire::Json& v) {
  if (auto ok = object(v, "struct RemoteUser"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(id, wire::required_string(v, "id"));
  KELVARO_TRY(name, wire::optional_string(v, "name"));
  KELVARO_TRY(first, wire::optional_string(v, "firstName"));
  KELVARO_TRY(last, wire::optional_string(v, "lastName"));
  KELVARO_TRY(email, wire::required_string(v, "email"));
  KELVARO_TRY(avatar, wire::optional_string(v, "avatar"));
  KELVARO_TRY(role, wire::required_string(v, "role"));
  KELVARO_TRY(created, wire::optional_string(v, "createdAt"));
  return RemoteUser{std::move(id),    std::move(name),   std::move(first), std::move(last),
                    std::move(email), std::move(avatar), std::move(role),  std::move(created)};
}

std::string RemoteUser::display_name() const {
  if (name) {
    const auto n = trim(*name);
    if (!n.empty()) return std::string(n);
  }
  std::string out;
  for (const auto& part : {first_name, last_name}) {
    if (!part) continue;
    const auto p = trim(*part);
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

Result<LoginResponse> LoginResponse::from_json(const wire::Json& v) {
  if (auto ok = object(v, "struct LoginResponse"); !ok) return tl::unexpected(ok.error());
  const wire::Json* user_value = wire::find(v, "user");
  if (user_value == nullptr) return fail("missing field `user`");
  KELVARO_TRY(user, RemoteUser::from_json(*user_value));
  KELVARO_TRY(access, wire::required_string(v, "access_token"));
  KELVARO_TRY(refresh, wire::required_string(v, "refresh_token"));
  KELVARO_TRY(expires, wire::optional_u64(v, "expires_in"));
  KELVARO_TRY(refresh_expires, wire::optional_u64(v, "refresh_token_expires_in"));
  crash::add_secret(access);
  crash::add_secret(refresh);
  return LoginResponse{std::move(user), std::move(access), std::move(refresh), expires, refresh_expires};
}

Result<RefreshResponse> RefreshResponse::from_json(const wire::Json& v) {
  if (auto ok = object(v, "struct RefreshResponse"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(access, wire::required_string(v, "access_token"));
  KELVARO_TRY(refresh, wire::required_string(v, "refresh_token"));
  KELVARO_TRY(expires, wire::optional_u64(v, "expires_in"));
  KELVARO_TRY(refresh_expires, wire::optional_u64(v, "refresh_token_expires_in"));
  crash::add_secret(access);
  crash::add_secret(refresh);
  return RefreshResponse{std::move(access), std::move(refresh), expires, refresh_expires};
}

Result<RemoteOrganization> RemoteOrganization::from_json(const wire::Json& v) {
  if (auto ok = object(v, "struct RemoteOrganization"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(id, wire::required_string(v, "id"));
  KELVARO_TRY(name, wire::required_string(v, "name"));
  return RemoteOrganization{std::move(id), std::move(name)};
}

Result<std::vector<RemoteOrganization>> RemoteOrganization::list_from_json(const wire::Json& v) {
  if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", wire::describe(v)));
  std::vector<RemoteOrganization> out;
  for (const auto& item : v) {
    KELVARO_TRY(org, from_json(item));
    out.push_back(std::move(org));
  }
  return out;
}

Result<RemoteMemberProject> RemoteMemberProject::from_json(const wire::Json& v) {
  if (auto ok = object(v, "struct RemoteMemberProject"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(id, wire::required_string(v, "id"));
  KELVARO_TRY(name, wire::required_string(v, "name"));
  return RemoteMemberProject{std::move(id), std::move(name)};
}

Result<RemoteMemberMe> RemoteMemberMe::from_json(const wire::Json& v) {
  if (auto ok = object(v, "struct RemoteMemberMe"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(id, wire::required_string(v, "id"));
  RemoteMemberMe me{std::move(id), {}};
  if (const wire::Json* projects = wire::find(v, "projects")) {
    if (!projects->is_array()) {
      return fail(fmt::format("invalid type: {}, expected a sequence for `projects`", wire::describe(*projects)));
    }
    for (const auto& item : *projects) {
      KELVARO_TRY(p, RemoteMemberProject::from_json(item));
      me.projects.push_back(std::move(p));
    }
  }
  return me;
}

}  // namespace kelvaro::api::models::auth
