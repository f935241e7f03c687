#pragma once
// Sign-in, token refresh and account calls. Each builds its own client (build_client: 30 s, default header),
// sends one request under the given API root and hands the result back; nothing is stored, logged or retried
// here. Tokens and passwords travel only in the body or the bearer header and never appear in an error text.
//
// Blocking: call from the runtime's blocking pool. Any number may run at once.
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "api/models/auth.hpp"
#include "api/root.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::auth {

using models::auth::expiry_after;
using models::auth::LoginResponse;
using models::auth::RefreshResponse;
using models::auth::RemoteMemberMe;
using models::auth::RemoteOrganization;
using models::auth::RemoteProject;
using models::auth::RemoteUser;

// POST /auth/login {"email","password"}; a refusal fails with "Login failed: {status} {reason}", followed by ": " and
// the server's message when its error body gives one (refusal_message).
[[nodiscard]] Result<LoginResponse> login(const ApiRoot& root, std::string_view email, std::string_view password);

// The `message` of a refused sign-in's error body ({code, message} or {"error": {message}}) as one line of at most
// 200 bytes, invalid UTF-8 replaced; empty when the body is no such record, is larger than 64 KiB or says nothing.
[[nodiscard]] std::string refusal_message(std::string_view body);

// POST /auth/refresh {"refreshToken"} without a bearer.
ApiResult<RefreshResponse> refresh_token(const ApiRoot& root, std::string_view refresh_token);

// GET /users/{user_id} with the bearer.
ApiResult<RemoteUser> fetch_user_profile(const ApiRoot& root, std::string_view access_token, std::string_view user_id);

// GET /organizations; a refusal fails with "Failed to fetch organizations: {status} {reason}".
[[nodiscard]] Result<std::vector<RemoteOrganization>> fetch_organizations(const ApiRoot& root,
                                                                          std::string_view access_token);

// GET /organizations/{org_id}/members/me; an org id that is not a UUID fails at once, sending nothing, with
// "Refusing to call /organizations/{orgId}/members/me with invalid organization id '{org_id}'"; a refusal fails
// with "Failed to fetch member/me: {status} {reason}".
[[nodiscard]] Result<RemoteMemberMe> fetch_member_me(const ApiRoot& root, std::string_view access_token,
                                                     std::string_view org_id);

// fetch_member_me's projects as the project store takes them (status "ACTIVE"), in order.
[[nodiscard]] Result<std::vector<RemoteProject>> fetch_member_projects(const ApiRoot& root,
                                                                       std::string_view access_token,
                                                                       std::string_view org_id);

}  // namespace kelvaro::api::auth
