#pragma once
// The upload endpoints: the time-entries batch, screenshots, idle periods and notes, with their request and reply
// records. Each call takes the caller's client (the sync actor's: 30 s, default header), the access token, the
// client context and the record; it returns the reply record or an ApiError and changes no local state. Nothing
// is retried here; a refused reply's body is logged at Error (cut to a few KiB) before it becomes an ApiError.
//
// Blocking: call from the runtime's blocking pool (the screenshot file is read on the calling thread). Calls may
// run at the same time on one client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/error.hpp"
#include "api/wire.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::sync {

// Identifies the installation on every upload.
struct SyncClientContext {
  std::string device_id;
  std::string client_version = KELVARO_VERSION;  // "1.0.33"
  std::string os = "linux";
};

// --- Time entries ------------------------------------------------------------------------------------------------

struct SyncAppUsage {
  std::string app_name;
  std::string window_title;
  std::optional<std::string> url;  // written as null when absent
  std::int64_t duration_seconds = 0;
  std::string started_at;
};

// Where the slot was tracked; each absent field is left out.
struct SyncNetwork {
  std::optional<std::string> ip;
  std::optional<std::string> mac;
  std::optional<std::string> unavailability_reason;
};

struct SyncTimeEntry {
  std::string project_id;
  std::string started_at;
  std::string ended_at;
  std::optional<std::string> started_at_local_date;  // left out when absent
  std::int64_t duration_seconds = 0;
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_activity_percent = 0;
  std::int64_t mouse_activity_percent = 0;
  std::vector<SyncAppUsage> app_activity;
  std::optional<std::string> client_id;  // left out when absent
  std::string type;
  std::optional<SyncNetwork> network;  // left out when absent
};

json::OrderedJson to_json(const SyncAppUsage& usage);
json::OrderedJson to_json(const SyncNetwork& network);
json::OrderedJson to_json(const SyncTimeEntry& entry);
// The request body {"deviceId","clientVersion","os","entries"}.
json::OrderedJson sync_request_json(const SyncClientContext& context, const std::vector<SyncTimeEntry>& entries);

// The upload status of one outcome ("synced" or "status"): null is false, a boolean is itself, a text is true
// exactly for "SYNCED" or "UPLOADED"; anything else is the error
// "data did not match any variant of untagged enum StatusOrBool".
[[nodiscard]] Result<bool> deserialize_sync_status(const wire::Json& value);

struct SyncEntryResult {
  std::string client_id;      // "clientId"
  std::string time_entry_id;  // "timeEntryId" or "id"
  std::string started_at;     // "startedAt"
  bool synced = false;        // "synced" or "status"
  // The status was a text other than "SYNCED", "UPLOADED", "FAILED" or "REJECTED", and no error or reason came with
  // it: an answer that is neither an upload nor a refusal, which the sync engine counts as a failed cycle (synced
  // stays false).
  bool unknown_status = false;
  bool deduped = false;
  std::optional<std::int64_t> normalized_duration_seconds;
  std::optional<SyncErrorResponse> error;
  std::optional<std::string> reason;

  [[nodiscard]] static Result<SyncEntryResult> from_json(const wire::Json& value);
};

struct SyncTimeEntriesResponse {
  std::int64_t synced = 0;
  std::int64_t failed = 0;
  std::vector<SyncEntryResult> entries;  // the key is required
  std::optional<std::string> request_id;

  [[nodiscard]] static Result<SyncTimeEntriesResponse> from_json(const wire::Json& value);
};

// POST /desktop/time-entries/sync-v2. A refusal is logged as "[sync] server error response body: {}".
[[nodiscard]] ApiResult<SyncTimeEntriesResponse> sync_time_entries(const ApiClient& client,
                                                                   std::string_view access_token,
                                                                   const SyncClientContext& context,
                                                                   std::vector<SyncTimeEntry> entries);

// --- Screenshots, idle periods, notes ---------------------------------------------------------------------------

struct ScreenshotParams {
  std::string time_entry_id;
  std::string client_screenshot_id;
  std::string file_path;
  std::string taken_at;
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_activity_percent = 0;
  std::int64_t mouse_activity_percent = 0;
};

struct IdlePeriodParams {
  std::string time_entry_id;
  std::string client_idle_id;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_seconds = 0;
};

struct NoteParams {
  std::string client_note_id;
  std::string project_id;
  std::string content;
  std::string created_at;
};

// Reply records. Besides an object, a JSON array is read as the fields' values in declaration order.
struct ScreenshotResponse {
  std::string url;
  bool deduped = false;
  std::optional<std::string> canonical_taken_at;  // "canonicalTakenAt", also "takenAt"
  std::optional<SyncErrorResponse> error;

  [[nodiscard]] static Result<ScreenshotResponse> from_json(const wire::Json& value);
};

struct IdlePeriodResponse {
  std::optional<std::string> idle_period_id;
  bool deduped = false;
  std::optional<std::int64_t> normalized_duration_seconds;
  std::optional<SyncErrorResponse> error;

  [[nodiscard]] static Result<IdlePeriodResponse> from_json(const wire::Json& value);
};

struct NoteResponse {
  std::optional<std::string> note_id;
  bool deduped = false;
  std::optional<SyncErrorResponse> error;

  [[nodiscard]] static Result<NoteResponse> from_json(const wire::Json& value);
};

// The multipart form of a screenshot upload for the file's bytes, parts in the server's order: file, deviceId,
// clientVersion, os, clientScreenshotId, takenAt, activityPercent, keyboardActivityPercent, mouseActivityPercent,
// sha256. Takes the bytes over without copying them.
std::vector<http::MultipartPart> screenshot_form(const SyncClientContext& context, const ScreenshotParams& params,
                                                 std::string bytes);
// The file name of the "file" part: the path's last normal component, invalid UTF-8 replaced by U+FFFD; "" when
// there is none (a path ending in "..").
std::string screenshot_file_name(std::string_view file_path);
// "image/jpeg" for names ending exactly in ".jpg" or ".jpeg", else "image/png".
std::string_view screenshot_mime_type(std::string_view file_name);

// POST /desktop/time-entries/{id}/screenshots. A file that cannot be read fails with Other "{strerror} (os error N)"
// and sends nothing. A refusal is logged as "[sync] screenshot upload error body: {}".
[[nodiscard]] ApiResult<ScreenshotResponse> upload_screenshot(const ApiClient& client, std::string_view access_token,
                                                              const SyncClientContext& context,
                                                              const ScreenshotParams& params);

// POST /desktop/time-entries/{id}/idle-periods; body keys in ascending byte order. A refusal is logged as
// "[sync] idle period upload error body: {}".
[[nodiscard]] ApiResult<IdlePeriodResponse> post_idle_period(const ApiClient& client, std::string_view access_token,
                                                             const SyncClientContext& context,
                                                             const IdlePeriodParams& params);

// POST /desktop/notes; body keys in ascending byte order. A refusal is logged as "[sync] note upload error body: {}".
[[nodiscard]] ApiResult<NoteResponse> post_note(const ApiClient& client, std::string_view access_token,
                                                const SyncClientContext& context, const NoteParams& params);

}  // namespace kelvaro::api::sync
