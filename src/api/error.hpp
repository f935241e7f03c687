#pragma once
// The one failure type of the token refresh, the profile fetch, the uploads and the heartbeat, and the server's
// error body.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "api/wire.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api {

class ApiError {
 public:
  enum class Kind { Server, Status, Other };

  // A refusal whose body names an error code (never empty).
  static ApiError server(std::string code, std::uint16_t status) { return {Kind::Server, std::move(code), status}; }
  // A refusal whose body names no usable code.
  static ApiError status_only(std::uint16_t status) { return {Kind::Status, {}, status}; }
  // A transport failure, an unreadable reply or a local failure of the call.
  static ApiError other(std::string message) { return {Kind::Other, std::move(message), 0}; }

  Kind kind() const { return kind_; }
  // The server's code (Server) or the message (Other); empty for Status.
  const std::string& code() const { return text_; }
  const std::string& message() const { return text_; }
  // The HTTP status (Server and Status); 0 for Other.
  std::uint16_t status() const { return status_; }
  // True for a refusal (Server or Status) with this HTTP status; an Other never has one.
  bool has_status(std::uint16_t status) const { return kind_ != Kind::Other && status_ == status; }

  // The display text: "409 INVALID_DURATION", "503", or the message unchanged.
  std::string to_string() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string text, std::uint16_t status) : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// The server's error body {code, message, retryable}: `code` is required, `message` defaults to "" and
// `retryable` to false; null or a wrong type makes it unreadable.
struct SyncErrorResponse {
  std::string code;
  std::string message;
  bool retryable = false;

  [[nodiscard]] static Result<SyncErrorResponse> from_json(const wire::Json& value);
  bool operator==(const SyncErrorResponse&) const = default;
};

// Reads an optional `error` member of a result: missing or null is no error record.
[[nodiscard]] Result<std::optional<SyncErrorResponse>> optional_error_member(const wire::Json& obj,
                                                                             std::string_view key = "error");

// Maps a refused reply to an ApiError (never Other): a body that is one SyncErrorResponse gives its code (Status
// when the code is empty); otherwise a body whose "error" object has a string "code" gives that (Status when
// empty); anything else gives Status.
ApiError build_api_error(std::uint16_t status, std::string_view body);

}  // namespace kelvaro::api

template <>
struct fmt::formatter<kelvaro::api::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelvaro::api::ApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
