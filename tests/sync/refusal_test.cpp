#include "sync/refusal.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace kelvaro::sync {

inline void PrintTo(const Verdict& v, std::ostream* os) {
  static const char* const kinds[] = {"Deferrable", "Conflict", "Policy", "Permanent", "BadRequest", "Transient"};
  *os << kinds[static_cast<int>(v.kind)] << "(" << v.reason << ")";
}

namespace {

using api::ApiError;
using api::SyncErrorResponse;
using api::sync::SyncEntryResult;

SyncEntryResult refused(std::optional<std::string> error_code, std::optional<std::string> reason = {}) {
  SyncEntryResult r;
  if (error_code) r.error = SyncErrorResponse{*error_code, "", false};
  r.reason = std::move(reason);
  return r;
}

// Every refusal, of a whole request or of one entry, comes down to one verdict; where two tests would both match,
// the order of the kinds decides.
TEST(Classify, RefusalsComeDownToOneVerdict) {
  struct Case {
    std::variant<ApiError, SyncEntryResult> refusal;
    Verdict hold;    // a result's policy codes held, and any request error
    Verdict charge;  // a result's policy codes charged (the one-by-one retry)
  };
  const Verdict transient{Refusal::Transient, {}};
  const Verdict bad{Refusal::BadRequest, {}};
  const Verdict deferrable{Refusal::Deferrable, {}};
  const Verdict conflict{Refusal::Conflict, "SERVER_CONFLICT"};
  const Verdict limit{Refusal::Policy, "SERVER_TRACKING_LIMIT_REACHED"};
  const Verdict not_allowed{Refusal::Policy, "SERVER_TRACKING_NOT_ALLOWED"};
  const Verdict no_access{Refusal::Permanent, "SERVER_NO_ACCESS"};
  const Verdict unprocessable{Refusal::Permanent, "SERVER_UNPROCESSABLE"};
  const Verdict idempotency{Refusal::Conflict, "SERVER_IDEMPOTENCY_CONFLICT"};
  const Case cases[] = {
      // A whole request.
      {ApiError::server("PERIOD_LOCKED", 409), deferrable, deferrable},  // a locked period before the 409
      {ApiError::server("PERIOD_LOCKED", 423), deferrable, deferrable},
      {ApiError::server("NO_ACCESS", 409), conflict, conflict},  // the 409 before a permanent code
      {ApiError::server("TRACKING_LIMIT_REACHED", 409), conflict, conflict},
      {ApiError::status_only(409), conflict, conflict},
      {ApiError::server("TRACKING_LIMIT_REACHED", 400), limit, limit},  // a policy code before the 400
      {ApiError::server("TRACKING_NOT_ALLOWED", 403), not_allowed, not_allowed},
      {ApiError::server("TRACKING_LIMIT_REACHED", 422), limit, limit},    // never unprocessable
      {ApiError::server("MEMBER_NO_ACCESS", 400), no_access, no_access},  // a permanent code before the 400
      {ApiError::server("VALIDATION_ERROR", 422), unprocessable, unprocessable},
      {ApiError::status_only(422), unprocessable, unprocessable},
      {ApiError::server("VALIDATION_ERROR", 400), bad, bad},
      {ApiError::status_only(400), bad, bad},
      {ApiError::server("INTERNAL_ERROR", 422), transient, transient},
      {ApiError::status_only(401), transient, transient},
      {ApiError::status_only(503), transient, transient},
      {ApiError::other("connection refused"), transient, transient},
      // One refused entry: the error's code, else the reason; codes match exactly.
      {refused("NO_ACCESS"), no_access, no_access},
      {refused({}, "PROJECT_NOT_FOUND"),
       {Refusal::Permanent, "SERVER_PROJECT_NOT_FOUND"},
       {Refusal::Permanent, "SERVER_PROJECT_NOT_FOUND"}},
      {refused("INVALID_DURATION", "TRACKING_LIMIT_REACHED"),
       {Refusal::Permanent, "SERVER_INVALID_DURATION"},
       {Refusal::Permanent, "SERVER_INVALID_DURATION"}},
      {refused("IDEMPOTENCY_CONFLICT"), idempotency, idempotency},
      {refused("TRACKING_LIMIT_REACHED"), limit, bad},
      {refused({}, "TRACKING_NOT_ALLOWED"), not_allowed, bad},
      {refused("TRACKING_LIMIT_REACHED_TODAY"), bad, bad},
      {refused("MEMBER_NO_ACCESS"), bad, bad},
      {refused("PERIOD_LOCKED"), bad, bad},
      {refused({}), bad, bad},
  };
  for (const auto& c : cases) {
    if (const auto* error = std::get_if<ApiError>(&c.refusal)) {
      EXPECT_EQ(classify(*error), c.hold) << error->to_string();
    } else {
      const auto& result = std::get<SyncEntryResult>(c.refusal);
      const std::string shown = refused_code(result).value_or("(none)");
      EXPECT_EQ(classify(result, PolicyCodes::Hold), c.hold) << shown;
      EXPECT_EQ(classify(result, PolicyCodes::Charge), c.charge) << shown;
    }
  }
}

}  // namespace
}  // namespace kelvaro::sync
