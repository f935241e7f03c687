#include "api/error.hpp"

#include "platform/base/json_lossy.hpp"

namespace kelvaro::api {

std::string ApiError::to_string() const {
  switch (kind_) {
    case Kind::Server:
      return fmt::format("{} {}", status_, text_);
    case Kind::Status:
      return fmt::format("{}", status_);
    case Kind::Other:
      return text_;
  }
  return text_;
}

Result<SyncErrorResponse> SyncErrorResponse::from_json(const wire::Json& value) {
  if (auto ok = wire::expect_object(value, "struct SyncErrorResponse"); !ok) return tl::unexpected(ok.error());
  SyncErrorResponse r;
  KELVARO_TRY(code, wire::required_string(value, "code"));
  KELVARO_TRY(message, wire::string_or(value, "message", ""));
  KELVARO_TRY(retryable, wire::bool_or(value, "retryable", false));
  r.code = std::move(code);
  r.message = std::move(message);
  r.retryable = retryable;
  return r;
}

Result<std::optional<SyncErrorResponse>> optional_error_member(const wire::Json& obj, std::string_view key) {
  const wire::Json* v = wire::find(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<SyncErrorResponse>{};
  auto r = SyncErrorResponse::from_json(*v);
  if (!r) return fail(fmt::format("{} in `{}`", r.error().message, key));
  return std::optional<SyncErrorResponse>(std::move(*r));
}

ApiError build_api_error(std::uint16_t status, std::string_view body) {
  // Duplicate keys, trailing text and too deep a nesting make the body no JSON at all.
  const auto parsed = json::parse_lossy(body);
  if (!parsed) return ApiError::status_only(status);
  // 1. The whole body as one error record.
  if (auto record = SyncErrorResponse::from_json(*parsed)) {
    if (record->code.empty()) return ApiError::status_only(status);
    return ApiError::server(std::move(record->code), status);
  }
  // 2. Any JSON value with {"error": {"code": "..."}}; a key given twice reads as no value.
  const wire::Json& any = *parsed;
  if (any.is_object()) {
    const auto err = any.find("error");
    if (err != any.end() && err->is_object()) {
      const auto code = err->find("code");
      if (code != err->end() && code->is_string()) {
        auto text = code->get<std::string>();
        if (text.empty()) return ApiError::status_only(status);
        return ApiError::server(std::move(text), status);
      }
    }
  }
  // 3. Everything else.
  return ApiError::status_only(status);
}

}  // namespace kelvaro::api
