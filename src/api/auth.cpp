#include "api/auth.hpp"

#include "api/client.hpp"
#include "api/reply.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::api::auth {
namespace {

http::Request get(const ApiClient& client, std::string path, std::string_view access_token) {
  http::Request r;
  r.url = client.url(path);
  r.bearer = std::string(access_token);
  return r;
}

// Longest error body read for its message, and longest message kept.
constexpr std::size_t kMaxRefusalBody = 64 * 1024;
constexpr std::size_t kMaxRefusalMessage = 200;

}  // namespace

std::string refusal_message(std::string_view body) {
  if (body.size() > kMaxRefusalBody) return {};
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  const json::Json* holder = &*parsed;
  if (auto inner = parsed->find("error"); inner != parsed->end() && inner->is_object()) holder = &*inner;
  auto message = holder->find("message");
  if (message == holder->end() || !message->is_string()) return {};
  // One line of text: control characters become spaces, runs of spaces one.
  std::string line;
  for (char c : utf8::lossy(message->get_ref<const std::string&>())) {
    const bool space = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (space && (line.empty() || line.back() == ' ')) continue;
    line.push_back(space ? ' ' : c);
  }
  std::string_view text = utf8::trim_unicode_space(line);
  if (text.size() > kMaxRefusalMessage) text = utf8::cut(text, kMaxRefusalMessage);
  return std::string(utf8::trim_unicode_space(text));
}

Result<LoginResponse> login(const ApiRoot& root, std::string_view email, std::string_view password) {
  const auto client = build_client(root);
  json::OrderedJson body;
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  const auto sent =
      client.http().send(http::Request::json(http::Method::Post, client.url("/auth/login"), json::dump(body)));
  if (sent && !sent->success() && !sent->body_error) {
    const std::string said = refusal_message(sent->body);
    if (!said.empty()) return fail("Login failed: " + http::status_text(sent->status) + ": " + said);
  }
  return detail::plain_reply(sent, "Login failed: ", LoginResponse::from_json);
}

ApiResult<RefreshResponse> refresh_token(const ApiRoot& root, std::string_view refresh_token) {
  const auto client = build_client(root);
  json::OrderedJson body;
  body["refreshToken"] = std::string(refresh_token);
  const auto sent =
      client.http().send(http::Request::json(http::Method::Post, client.url("/auth/refresh"), json::dump(body)));
  return detail::standard_reply(sent, RefreshResponse::from_json);
}

ApiResult<RemoteUser> fetch_user_profile(const ApiRoot& root, std::string_view access_token, std::string_view user_id) {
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
