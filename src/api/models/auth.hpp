#pragma once
// Records of the sign-in, token and account replies. Readers are strict: unknown keys are ignored, but a missing
// required key, a key given twice, a wrong type or null where a text or number is required makes the whole reply
// unreadable. Optional keys may be missing or null (then absent).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/wire.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::models::auth {

// The server's member record (camelCase keys).
struct RemoteUser {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> first_name;  // "firstName"
  std::optional<std::string> last_name;   // "lastName"
  std::string email;
  std::optional<std::string> avatar;
  std::string role;
  std::optional<std::string> created_at;  // "createdAt", not interpreted

  [[nodiscard]] static Result<RemoteUser> from_json(const wire::Json& value);
  // The trimmed `name` when it is not blank; else the trimmed first and last names that are not blank, joined by
  // one space; else "". The e-mail address is never used.
  std::string display_name() const;
  bool operator==(const RemoteUser&) const = default;
};

// The sign-in reply (snake_case keys).
struct LoginResponse {
  RemoteUser user;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;                // seconds
  std::optional<std::uint64_t> refresh_token_expires_in;  // seconds

  [[nodiscard]] static Result<LoginResponse> from_json(const wire::Json& value);
};

// The expiry time of a token that lives `seconds` from `now` (UNIX seconds), for the replies' lifetimes: the
// lifetime counts as at most the largest signed 64-bit value and the sum saturates there. None when the server gave
// no lifetime.
std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::uint64_t> seconds);

// The token-refresh reply (snake_case keys).
struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> refresh_token_expires_in;

  [[nodiscard]] static Result<RefreshResponse> from_json(const wire::Json& value);
};

struct RemoteOrganization {
  std::string id;
  std::string name;

  [[nodiscard]] static Result<RemoteOrganization> from_json(const wire::Json& value);
  // The organisations reply: a JSON array of organisations (anything else is unreadable).
  [[nodiscard]] static Result<std::vector<RemoteOrganization>> list_from_json(const wire::Json& value);
  bool operator==(const RemoteOrganization&) const = default;
};

struct RemoteMemberProject {
  std::string id;
  std::string name;

  [[nodiscard]] static Result<RemoteMemberProject> from_json(const wire::Json& value);
  bool operator==(const RemoteMemberProject&) const = default;
};

// The member's record in one organisation; a missing "projects" is an empty list, null is an error.
struct RemoteMemberMe {
  std::string id;
  std::vector<RemoteMemberProject> projects;

  [[nodiscard]] static Result<RemoteMemberMe> from_json(const wire::Json& value);
};

// A project as the project store takes it (not a wire record): server id, name and status ("ACTIVE").
struct RemoteProject {
  std::string id;
  std::string name;
  std::string status;
  bool operator==(const RemoteProject&) const = default;
};

}  // namespace kelvaro::api::models::auth
