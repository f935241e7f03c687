#pragma once
// The two ways of handling a reply, shared by every call of the API client (internal to src/api and
// src/network).
#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_lossy.hpp"
#include "platform/base/log.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status.hpp"

namespace kelvaro::api::detail {

// A server body as it may appear in a log line: control characters escaped and cut to a few KiB.
std::string body_for_log(std::string_view body);

// Reads a 2xx body as a record with `read(const Json&) -> Result<T>`; every failure carries the text for an
// undecodable body ("error decoding response body: ...").
template <class Read>
auto decode(const http::Response& response, Read read) -> decltype(read(std::declval<const json::Json&>())) {
  if (response.body_error) return fail(http::decode_error_text(*response.body_error));
  auto parsed = json::parse_lossy(response.body);
  if (!parsed) return fail(http::decode_error_text(parsed.error().message));
  auto value = read(*parsed);
  if (!value) return fail(http::decode_error_text(value.error().message));
  return value;
}

// The standard handling of the calls that return ApiError: transport failure -> Other with its text; 2xx -> the
// record (Other with the decode text when it does not fit); any other status -> build_api_error over the body
// (empty when it could not be read), which is first logged at Error as `{log_prefix}{body}` when a prefix is given.
template <class Read>
auto standard_reply(const Result<http::Response>& sent, Read read, std::string_view log_target = {},
                    std::string_view log_prefix = {})
    -> ApiResult<typename decltype(read(std::declval<const json::Json&>()))::value_type> {
  if (!sent) return tl::unexpected(ApiError::other(sent.error().message));
  if (sent->success()) {
    auto value = decode(*sent, read);
    if (!value) return tl::unexpected(ApiError::other(value.error().message));
    return std::move(*value);
  }
  const std::string body = sent->body_error ? std::string() : sent->body;
  if (!log_prefix.empty()) log::error(log_target, "{}{}", log_prefix, body_for_log(body));
  return tl::unexpected(build_api_error(sent->status, body));
}

// The handling of the calls that return a plain error text: transport and decode failures give the HTTP client's
// text; any other status gives `{refusal_prefix}{status} {reason phrase}` without reading the body.
template <class Read>
auto plain_reply(const Result<http::Response>& sent, std::string_view refusal_prefix, Read read)
    -> decltype(read(std::declval<const json::Json&>())) {
  if (!sent) return fail(sent.error().message);
  if (!sent->success()) return fail(std::string(refusal_prefix) + http::status_text(sent->status));
  return decode(*sent, read);
}

// "Refusing to call {template} with invalid organization id '{id}'".
std::string invalid_org_id_text(std::string_view path_template, std::string_view org_id);

}  // namespace kelvaro::api::detail
