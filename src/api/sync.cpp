#include "api/sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "api/reply.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/utf8.hpp"

namespace kelvaro::api::sync {
namespace {

constexpr std::string_view kSyncTarget = "kelvaro_lib::api::sync";

// Positional form of the upload replies: the array's elements are the fields in declaration order; missing
// trailing elements take their defaults. An object is read where it lies, not copied; an array is turned into one
// in `built`.
Result<const wire::Json*> positional_to_object(const wire::Json& value, std::string_view name,
                                               std::initializer_list<std::string_view> keys, wire::Json& built) {
  if (value.is_object()) return &value;
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected struct {}", wire::describe(value), name));
  if (value.size() > keys.size()) {
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, keys.size()));
  }
  built = wire::Json::object();
  std::size_t i = 0;
  for (const auto key : keys) {
    if (i >= value.size()) break;
    built[std::string(key)] = value[i++];
  }
  return &built;
}

Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(http::os_error_text(errno), errno);
  std::string data;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(http::os_error_text(e), e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

http::Request authorised_json(const ApiClient& client, std::string path, std::string_view token, std::string body) {
  auto r = http::Request::json(http::Method::Post, client.url(path), std::move(body));
  r.bearer = std::string(token);
  return r;
}

// The members every record upload carries about this client. A key-sorted map: the members go out in ascending
// byte order of their keys.
json::Json context_body(const SyncClientContext& context) {
  json::Json body = json::Json::object();
  body["deviceId"] = context.device_id;
  body["clientVersion"] = context.client_version;
  body["os"] = context.os;
  return body;
}

}  // namespace

// --- Time entries ------------------------------------------------------------------------------------------------

json::OrderedJson to_json(const SyncAppUsage& u) {
  json::OrderedJson j;
  j["appName"] = u.app_name;
  j["windowTitle"] = u.window_title;
  j["url"] = u.url ? json::OrderedJson(*u.url) : json::OrderedJson(nullptr);
  j["durationSeconds"] = u.duration_seconds;
  j["startedAt"] = u.started_at;
  return j;
}

json::OrderedJson to_json(const SyncNetwork& n) {
  json::OrderedJson j = json::OrderedJson::object();
  if (n.ip) j["ip"] = *n.ip;
  if (n.mac) j["mac"] = *n.mac;
  if (n.unavailability_reason) j["unavailabilityReason"] = *n.unavailability_reason;
  return j;
}

json::OrderedJson to_json(const SyncTimeEntry& e) {
  json::OrderedJson j;
  j["projectId"] = e.project_id;
  j["startedAt"] = e.started_at;
  j["endedAt"] = e.ended_at;
  if (e.started_at_local_date) j["startedAtLocalDate"] = *e.started_at_local_date;
  j["durationSeconds"] = e.duration_seconds;
  j["activityPercent"] = e.activity_percent;
  j["keyboardActivityPercent"] = e.keyboard_activity_percent;
  j["mouseActivityPercent"] = e.mouse_activity_percent;
  json::OrderedJson apps = json::OrderedJson::array();
  for (const auto& u : e.app_activity) apps.push_back(to_json(u));
  j["appActivity"] = std::move(apps);
  if (e.client_id) j["clientId"] = *e.client_id;
  j["type"] = e.type;
  if (e.network) j["network"] = to_json(*e.network);
  return j;
}

json::OrderedJson sync_request_json(const SyncClientContext& context, const std::vector<SyncTimeEntry>& entries) {
  json::OrderedJson j;
  j["deviceId"] = context.device_id;
  j["clientVersion"] = context.client_version;
  j["os"] = context.os;
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  j["entries"] = std::move(list);
  return j;
}

Result<bool> deserialize_sync_status(const wire::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s == "SYNCED" || s == "UPLOADED";
  }
  return fail("data did not match any variant of untagged enum StatusOrBool");
}

Result<SyncEntryResult> SyncEntryResult::from_json(const wire::Json& v) {
  if (auto ok = wire::expect_object(v, "struct SyncEntryResult"); !ok) return tl::unexpected(ok.error());
  SyncEntryResult r;
  KELVARO_TRY(client_id, wire::string_or(v, "clientId", ""));
  KELVARO_TRY(id_value, wire::find_aliased(v, "timeEntryId", "id"));
  KELVARO_TRY(started_at, wire::string_or(v, "startedAt", ""));
  KELVARO_TRY(status_value, wire::find_aliased(v, "synced", "status"));
  KELVARO_TRY(deduped, wire::bool_or(v, "deduped", false));
  KELVARO_TRY(normalized, wire::optional_i64(v, "normalizedDurationSeconds"));
  KELVARO_TRY(error, optional_error_member(v));
  KELVARO_TRY(reason, wire::optional_string(v, "reason"));
  r.client_id = std::move(client_id);
  if (id_value != nullptr) {
    KELVARO_TRY(id, wire::as_string(*id_value, "timeEntryId"));
    r.time_entry_id = std::move(id);
  }
  r.started_at = std::move(started_at);
  if (status_value != nullptr) {
    KELVARO_TRY(synced, deserialize_sync_status(*status_value));
    r.synced = synced;
    // A refusal names itself ("FAILED", "REJECTED") or says why (an error, a reason); any other word is an answer
    // the client cannot read as either.
    if (status_value->is_string() && !error && !reason) {
      const auto& word = status_value->get_ref<const std::string&>();
      r.unknown_status = word != "SYNCED" && word != "UPLOADED" && word != "FAILED" && word != "REJECTED";
    }
  }
  r.deduped = deduped;
  r.normalized_duration_seconds = normalized;
  r.error = std::move(error);
  r.reason = std::move(reason);
  return r;
}

Result<SyncTimeEntriesResponse> SyncTimeEntriesResponse::from_json(const wire::Json& v) {
  if (auto ok = wire::expect_object(v, "struct SyncTimeEntriesResponse"); !ok) return tl::unexpected(ok.error());
  SyncTimeEntriesResponse r;
  KELVARO_TRY(synced, wire::i64_or(v, "synced", 0));
  KELVARO_TRY(failed, wire::i64_or(v, "failed", 0));
  const wire::Json* entries = wire::find(v, "entries");
  if (entries == nullptr) return fail("missing field `entries`");
  if (!entries->is_array()) {
    return fail(fmt::format("invalid type: {}, expected a sequence for `entries`", wire::describe(*entries)));
  }
  for (const auto& item : *entries) {
    KELVARO_TRY(entry, SyncEntryResult::from_json(item));
    r.entries.push_back(std::move(entry));
  }
  KELVARO_TRY(request_id, wire::optional_string(v, "requestId"));
  r.synced = synced;
  r.failed = failed;
  r.request_id = std::move(request_id);
  return r;
}

ApiResult<SyncTimeEntriesResponse> sync_time_entries(const ApiClient& client, std::string_view access_token,
                                                     const SyncClientContext& context,
                                                     std::vector<SyncTimeEntry> entries) {
  const auto body = json::dump(sync_request_json(context, entries));
  entries.clear();
  const auto sent =
      client.http().send(authorised_json(client, "/desktop/time-entries/sync-v2", access_token, std::move(body)));
  return detail::standard_reply(sent, SyncTimeEntriesResponse::from_json, kSyncTarget,
                                "[sync] server error response body: ");
}

// --- Reply records of the single uploads --------------------------------------------------------------------------

Result<ScreenshotResponse> ScreenshotResponse::from_json(const wire::Json& value) {
  wire::Json built;
  KELVARO_TRY(record, positional_to_object(value, "ScreenshotResponse", {"url", "deduped", "canonicalTakenAt", "error"},
                                           built));
  const wire::Json& v = *record;
  ScreenshotResponse r;
  KELVARO_TRY(url, wire::string_or(v, "url", ""));
  KELVARO_TRY(deduped, wire::bool_or(v, "deduped", false));
  KELVARO_TRY(taken_value, wire::find_aliased(v, "canonicalTakenAt", "takenAt"));
  KELVARO_TRY(error, optional_error_member(v));
  r.url = std::move(url);
  r.deduped = deduped;
  if (taken_value != nullptr && !taken_value->is_null()) {
    KELVARO_TRY(taken, wire::as_string(*taken_value, "canonicalTakenAt"));
    r.canonical_taken_at = std::move(taken);
  }
  r.error = std::move(error);
  return r;
}

Result<IdlePeriodResponse> IdlePeriodResponse::from_json(const wire::Json& value) {
  wire::Json built;
  KELVARO_TRY(record, positional_to_object(value, "IdlePeriodResponse",
                                           {"idlePeriodId", "deduped", "normalizedDurationSeconds", "error"}, built));
  const wire::Json& v = *record;
  IdlePeriodResponse r;
  KELVARO_TRY(id, wire::optional_string(v, "idlePeriodId"));
  KELVARO_TRY(deduped, wire::bool_or(v, "deduped", false));
  KELVARO_TRY(normalized, wire::optional_i64(v, "normalizedDurationSeconds"));
  KELVARO_TRY(error, optional_error_member(v));
  r.idle_period_id = std::move(id);
  r.deduped = deduped;
  r.normalized_duration_seconds = normalized;
  r.error = std::move(error);
  return r;
}

Result<NoteResponse> NoteResponse::from_json(const wire::Json& value) {
  wire::Json built;
  KELVARO_TRY(record, positional_to_object(value, "NoteResponse", {"noteId", "deduped", "error"}, built));
  const wire::Json& v = *record;
  NoteResponse r;
  KELVARO_TRY(id, wire::optional_string(v, "noteId"));
  KELVARO_TRY(deduped, wire::bool_or(v, "deduped", false));
  KELVARO_TRY(error, optional_error_member(v));
  r.note_id = std::move(id);
  r.deduped = deduped;
  r.error = std::move(error);
  return r;
}

// --- The single uploads --------------------------------------------------------------------------------------------

std::string screenshot_file_name(std::string_view file_path) {
  // The last component, ignoring trailing slashes and "." components, as a path library would name it.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= file_path.size()) {
    const auto next = file_path.find('/', pos);
    const auto comp = file_path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!comp.empty() && comp != ".") last = comp;
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (last.empty() || last == "..") return {};
  return utf8::lossy(last);
}

std::string_view screenshot_mime_type(std::string_view name) {
  const auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return ends_with(".jpg") || ends_with(".jpeg") ? "image/jpeg" : "image/png";
}

std::vector<http::MultipartPart> screenshot_form(const SyncClientContext& context, const ScreenshotParams& params,
                                                 std::string bytes) {
  const auto digest = crypto::sha256_hex(std::string_view(bytes));
  const auto name = screenshot_file_name(params.file_path);
  const auto text = [](std::string part, std::string value) {
    return http::MultipartPart{std::move(part), std::move(value), std::nullopt, std::nullopt};
  };
  std::vector<http::MultipartPart> form;
  form.reserve(10);
  form.push_back(http::MultipartPart{"file", std::move(bytes), name, std::string(screenshot_mime_type(name))});
  form.push_back(text("deviceId", context.device_id));
  form.push_back(text("clientVersion", context.client_version));
  form.push_back(text("os", context.os));
  form.push_back(text("clientScreenshotId", params.client_screenshot_id));
  form.push_back(text("takenAt", params.taken_at));
  form.push_back(text("activityPercent", std::to_string(params.activity_percent)));
  form.push_back(text("keyboardActivityPercent", std::to_string(params.keyboard_activity_percent)));
  form.push_back(text("mouseActivityPercent", std::to_string(params.mouse_activity_percent)));
  form.push_back(text("sha256", digest));
  return form;
}

ApiResult<ScreenshotResponse> upload_screenshot(const ApiClient& client, std::string_view access_token,
                                                const SyncClientContext& context, const ScreenshotParams& params) {
  auto bytes = read_whole_file(params.file_path);
  if (!bytes) return tl::unexpected(ApiError::other(bytes.error().message));
  http::Request req;
  req.method = http::Method::Post;
  req.url = client.url("/desktop/time-entries/" + http::encode_component(params.time_entry_id) + "/screenshots");
  req.bearer = std::string(access_token);
  req.multipart = screenshot_form(context, params, std::move(*bytes));
  const auto sent = client.http().send(req);
  return detail::standard_reply(sent, ScreenshotResponse::from_json, kSyncTarget,
                                "[sync] screenshot upload error body: ");
}

ApiResult<IdlePeriodResponse> post_idle_period(const ApiClient& client, std::string_view access_token,
                                               const SyncClientContext& context, const IdlePeriodParams& params) {
  json::Json body = context_body(context);
  body["clientIdleId"] = params.client_idle_id;
  body["startedAt"] = params.started_at;
  body["endedAt"] = params.ended_at;
  body["durationSeconds"] = params.duration_seconds;
  const auto sent = client.http().send(
      authorised_json(client, "/desktop/time-entries/" + http::encode_component(params.time_entry_id) + "/idle-periods",
                      access_token, json::dump(body)));
  return detail::standard_reply(sent, IdlePeriodResponse::from_json, kSyncTarget,
                                "[sync] idle period upload error body: ");
}

ApiResult<NoteResponse> post_note(const ApiClient& client, std::string_view access_token,
                                  const SyncClientContext& context, const NoteParams& params) {
  json::Json body = context_body(context);
  body["clientNoteId"] = params.client_note_id;
  body["projectId"] = params.project_id;
  body["content"] = params.content;
  body["createdAt"] = params.created_at;
  const auto sent = client.http().send(authorised_json(client, "/desktop/notes", access_token, json::dump(body)));
  return detail::standard_reply(sent, NoteResponse::from_json, kSyncTarget, "[sync] note upload error body: ");
}

}  // namespace kelvaro::api::sync
