#pragma once
// How the engine reads a refusal of the server: the refusal of a whole request (an ApiError) or of one entry in an
// answer (a result that is not synced). Both come down to one verdict, which each caller acts on in its own way
// (settle, hold, defer, charge an attempt or leave the slot alone). Pure: nothing here touches the store.
#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "api/sync.hpp"

namespace kelvaro::sync {

// The kinds of refusal, in the order a refused request is tested for them. They name the cause; what is done about
// it (defer, settle, hold, charge an attempt or wait) is each caller's.
enum class Refusal {
  Deferrable,  // the entry lies in a locked period, which may open again
  Conflict,    // a 409, or an entry the server already holds under its idempotency key
  Policy,      // a tracking policy (a limit, or tracking not allowed) refused it
  Permanent,   // the entry will never be accepted as it is; the reason says why
  BadRequest,  // the data was refused: a 400, or a refused entry with any other code
  Transient,   // nothing about the entry itself: the transport, a server fault, the session
};

// A refusal and, for Conflict, Policy and Permanent, the closing reason a settled slot keeps (empty otherwise).
struct Verdict {
  Refusal kind = Refusal::Transient;
  std::string reason;

  bool operator==(const Verdict&) const = default;
};

// What a tracking-policy code in a refused entry's result stands for.
enum class PolicyCodes {
  Hold,    // the slot is held by the policy, as when the whole request is refused with that code
  Charge,  // a BadRequest: the slot is charged an attempt like any other refused entry. The one-by-one retry reads
           // the answers to its single posts this way.
};

// The verdict on the refusal of a whole request: a locked period first, then a 409, a policy code, a permanent
// reason, a 400; anything else is transient.
Verdict classify(const api::ApiError& error);
// The verdict on a refused entry (its `synced` false) by its code: a permanent code, the idempotency conflict, a
// policy code (as `policy` says); any other code, or none, is a BadRequest.
Verdict classify(const api::sync::SyncEntryResult& result, PolicyCodes policy = PolicyCodes::Hold);

// The code of a refused entry: its error's code, else its reason.
std::optional<std::string> refused_code(const api::sync::SyncEntryResult& result);

// The classifiers the verdicts are made of.
// A reason when the refusal of a whole request is permanent: codes are matched by containment, 422 is permanent
// unless its code is exactly "INTERNAL_ERROR"; the deferral and policy codes never are.
std::optional<std::string> permanent_sync_error_reason(const api::ApiError& error);
// Only a Server error whose code is exactly "PERIOD_LOCKED".
bool is_deferrable_conflict(const api::ApiError& error);
// "SERVER_TRACKING_LIMIT_REACHED" / "SERVER_TRACKING_NOT_ALLOWED" for the two exact policy codes.
std::optional<std::string> policy_refusal_reason(const api::ApiError& error);
// The reason for the error code of one entry's result; exact matches, anything else "SERVER_PERMANENT_REJECTION".
std::string closed_reason_for_server_failure(const std::optional<std::string>& code);
// True for the reasons that mean the member lost the project.
bool is_access_revoked_reason(std::string_view reason);

}  // namespace kelvaro::sync
