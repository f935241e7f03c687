#pragma once
// Strict reading of server replies. Keys are matched exactly; unknown keys are ignored, whatever they hold; a key
// that is read and given twice is refused ("duplicate field `code`", see json::parse_strict). The error texts name
// the field, e.g. "missing field `role`" or "invalid type: null, expected a string for `name`".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::wire {

using Json = json::Json;

// How a value is named in an error: "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map", "a key given twice".
std::string describe(const Json& value);

// `value` must be an object, else "invalid type: {describe}, expected {expected}".
[[nodiscard]] Result<void> expect_object(const Json& value, std::string_view expected);

// The member `key`, or nullptr when the key is missing.
const Json* find(const Json& obj, std::string_view key);
// The member under `key` or under its second spelling `alias`; both present is "duplicate field `key`".
[[nodiscard]] Result<const Json*> find_aliased(const Json& obj, std::string_view key, std::string_view alias);

// The server replies' wording of the json field readers (json.hpp), which these forms use.
extern const json::Wording kWording;

// A present value of the given type. Integers are exact: a fractional or out-of-range number is an error.
[[nodiscard]] Result<std::string> as_string(const Json& value, std::string_view key);
[[nodiscard]] Result<bool> as_bool(const Json& value, std::string_view key);
[[nodiscard]] Result<std::uint64_t> as_u64(const Json& value, std::string_view key);
[[nodiscard]] Result<std::int64_t> as_i64(const Json& value, std::string_view key);

// Field forms over an object:
// required: a missing key is "missing field `key`"; null or a wrong type is an error.
[[nodiscard]] Result<std::string> required_string(const Json& obj, std::string_view key);
// with default: a missing key gives the default; null or a wrong type is an error.
[[nodiscard]] Result<std::string> string_or(const Json& obj, std::string_view key, std::string fallback);
[[nodiscard]] Result<bool> bool_or(const Json& obj, std::string_view key, bool fallback);
[[nodiscard]] Result<std::uint64_t> u64_or(const Json& obj, std::string_view key, std::uint64_t fallback);
[[nodiscard]] Result<std::int64_t> i64_or(const Json& obj, std::string_view key, std::int64_t fallback);
// optional: a missing key or null is absent; a wrong type is an error.
[[nodiscard]] Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> optional_bool(const Json& obj, std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(const Json& obj, std::string_view key);
[[nodiscard]] Result<std::optional<std::int64_t>> optional_i64(const Json& obj, std::string_view key);

}  // namespace kelvaro::api::wire
