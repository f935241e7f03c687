#include "sync/refusal.hpp"

#include "db/models/time_slot.hpp"

namespace kelvaro::sync {

namespace {

namespace reason = db::closed_reason;

using api::ApiError;

bool server_code_is(const ApiError& e, std::string_view code) {
  return e.kind() == ApiError::Kind::Server && e.code() == code;
}
bool server_code_contains(const ApiError& e, std::string_view part) {
  return e.kind() == ApiError::Kind::Server && e.code().find(part) != std::string::npos;
}

bool is_permanent_result_code(const std::optional<std::string>& code) {
  return code && (*code == "NO_ACCESS" || *code == "INVALID_DURATION" || *code == "PROJECT_NOT_FOUND" ||
                  *code == "INVALID_TIME_RANGE");
}

}  // namespace

Verdict classify(const ApiError& error) {
  if (is_deferrable_conflict(error)) return {Refusal::Deferrable, {}};
  if (error.has_status(409)) return {Refusal::Conflict, std::string(reason::kServerConflict)};
  if (auto policy = policy_refusal_reason(error)) return {Refusal::Policy, std::move(*policy)};
  if (auto permanent = permanent_sync_error_reason(error)) return {Refusal::Permanent, std::move(*permanent)};
  if (error.has_status(400)) return {Refusal::BadRequest, {}};
  return {Refusal::Transient, {}};
}

Verdict classify(const api::sync::SyncEntryResult& result, PolicyCodes policy) {
  const auto code = refused_code(result);
  if (is_permanent_result_code(code)) return {Refusal::Permanent, closed_reason_for_server_failure(code)};
  if (code == "IDEMPOTENCY_CONFLICT") return {Refusal::Conflict, std::string(reason::kServerIdempotencyConflict)};
  if (policy == PolicyCodes::Hold) {
    if (code == "TRACKING_NOT_ALLOWED") return {Refusal::Policy, std::string(reason::kServerTrackingNotAllowed)};
    if (code == "TRACKING_LIMIT_REACHED") return {Refusal::Policy, std::string(reason::kServerTrackingLimitReached)};
  }
  return {Refusal::BadRequest, {}};
}

std::optional<std::string> refused_code(const api::sync::SyncEntryResult& result) {
  if (result.error) return result.error->code;
  return result.reason;
}

std::optional<std::string> permanent_sync_error_reason(const ApiError& error) {
  if (server_code_is(error, "PERIOD_LOCKED") || server_code_is(error, "TRACKING_NOT_ALLOWED") ||
      server_code_is(error, "TRACKING_LIMIT_REACHED")) {
    return std::nullopt;
  }
  if (server_code_contains(error, "NO_ACCESS")) return std::string(reason::kServerNoAccess);
  if (server_code_contains(error, "PROJECT_NOT_FOUND")) return std::string(reason::kServerProjectNotFound);
  if (server_code_contains(error, "INVALID_TIME_RANGE")) return std::string(reason::kServerInvalidTimeRange);
  if (server_code_contains(error, "INVALID_DURATION")) return std::string(reason::kServerInvalidDuration);
  const bool unprocessable =
      (error.kind() == ApiError::Kind::Server && error.status() == 422 && error.code() != "INTERNAL_ERROR") ||
      (error.kind() == ApiError::Kind::Status && error.status() == 422);
  if (unprocessable) return std::string(reason::kServerUnprocessable);
  return std::nullopt;
}

bool is_deferrable_conflict(const ApiError& error) {
  return server_code_is(error, "PERIOD_LOCKED");
}

std::optional<std::string> policy_refusal_reason(const ApiError& error) {
  if (server_code_is(error, "TRACKING_LIMIT_REACHED")) return std::string(reason::kServerTrackingLimitReached);
  if (server_code_is(error, "TRACKING_NOT_ALLOWED")) return std::string(reason::kServerTrackingNotAllowed);
  return std::nullopt;
}

std::string closed_reason_for_server_failure(const std::optional<std::string>& code) {
  if (code) {
    if (*code == "NO_ACCESS") return std::string(reason::kServerNoAccess);
    if (*code == "INVALID_DURATION") return std::string(reason::kServerInvalidDuration);
    if (*code == "PROJECT_NOT_FOUND") return std::string(reason::kServerProjectNotFound);
    if (*code == "INVALID_TIME_RANGE") return std::string(reason::kServerInvalidTimeRange);
  }
  return std::string(reason::kServerPermanentRejection);
}

bool is_access_revoked_reason(std::string_view r) {
  return r == reason::kServerProjectNotFound || r == reason::kServerNoAccess;
}

}  // namespace kelvaro::sync
