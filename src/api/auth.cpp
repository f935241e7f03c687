#include "api/auth.hpp"

#include "api/client.hpp"
#include "api/reply.hpp"
#include "platform/base/json.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::api::auth {
namespace {

http::Request get(const ApiClient& client, std::string path, std::string_view access_token) {
  http::Request r;
  r.url = client.url(path);
  r.bearer = std::string(access_token);
  return r;
}

}  // namespace

Result<LoginResponse> login(const ApiRoot& root, std::string_view email, std::string_view password) {
  const auto client = build_client(root);
  json::OrderedJson body;
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  const auto sent =
      client.http().send(http::Request::json(http::Method::Post, client.url("/auth/login"), json::dump(body)));
  return detail::plain_reply(sent, "Login failed: ", LoginResponse::from_json);
}

sync::ApiResult<RefreshResponse> refresh_token(const ApiRoot& root, std::string_view refresh_token) {
  const auto client = build_client(root);
  json::OrderedJson body;
  body["refreshToken"] = std::string(refresh_token);
  const auto sent =
      client.http().send(http::Request::json(http::Method::Post, client.url("/auth/refresh"), json::dump(body)));
  return detail::standard_reply(sent, RefreshResponse::from_json);
}

sync::ApiResult<RemoteUser> fetch_user_profile(const ApiRoot& root, std::string_view access_token,
                                               std::string_view user_id) {
  const auto client = build_client(root);
  const auto sent = client.http().send(get(client, "/users/" + http::encode_component(user_id), access_token));
  return detail::standard_reply(sent, RemoteUser::from_json);
}

Result<std::vector<RemoteOrganization>> fetch_organizations(const ApiRoot& root, std::string_view access_token) {
  const auto client = build_client(root);
  const auto sent = client.http().send(get(client, "/organizations", access_token));
  return detail::plain_reply(sent, "Failed to fetch organizations: ", RemoteOrganization::list_from_json);
}

Result<RemoteMemberMe> fetch_member_me(const ApiRoot& root, std::string_view access_token, std::string_view org_id) {
  if (!uuid::is_any_text_form(org_id)) {
    return fail(detail::invalid_org_id_text("/organizations/{orgId}/members/me", org_id));
  }
  const auto client = build_client(root);
  const auto sent =
      client.http().send(get(client, "/organizations/" + http::encode_component(org_id) + "/members/me", access_token));
  return detail::plain_reply(sent, "Failed to fetch member/me: ", RemoteMemberMe::from_json);
}

Result<std::vector<RemoteProject>> fetch_member_projects(const ApiRoot& root, std::string_view access_token,
                                                         std::string_view org_id) {
  auto me = fetch_member_me(root, access_token, org_id);
  if (!me) return tl::unexpected(me.error());
  std::vector<RemoteProject> out;
  out.reserve(me->projects.size());
  for (auto& p : me->projects) out.push_back(RemoteProject{std::move(p.id), std::move(p.name), "ACTIVE"});
  return out;
}

}  // namespace kelvaro::api::auth
