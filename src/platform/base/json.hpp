#pragma once
// JSON on nlohmann::json. Writing: `OrderedJson` keeps keys in the order they were set, so records are written
// with keys in their declared order. Reading: `parse_strict` refuses trailing text and marks duplicate keys, which
// are an error wherever they are read; the field readers below enforce exact integer ranges, ignore unknown keys
// and give missing optional keys their defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace kelvaro::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON text. Errors: invalid JSON, anything but white space after the value; the message names the
// problem. A key given twice in one object does not fail the parse: its value becomes a marker (see
// `is_duplicate`) that every reader refuses, so a record fails only when it reads that key, and a duplicate inside
// a member that nobody reads is ignored like the rest of that member.
Result<Json> parse_strict(std::string_view text);

// True for the value of a key that its object gives twice. It is no JSON value: every type test on it is false.
bool is_duplicate(const Json& value);

// Field readers for records. `obj` must be an object. A missing key or null gives the optional's empty value;
// a present value of the wrong type or out of range is an error naming the key, and so is a duplicate key
// ("duplicate key `key`").
Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key);
Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key);
Result<std::optional<std::int64_t>> opt_i64(const Json& obj, std::string_view key);
Result<std::optional<std::int32_t>> opt_i32(const Json& obj, std::string_view key);
Result<std::optional<std::uint32_t>> opt_u32(const Json& obj, std::string_view key);
Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key);
Result<std::optional<double>> opt_f64(const Json& obj, std::string_view key);
// Required variants: a missing key is an error "missing field `key`".
Result<std::string> req_string(const Json& obj, std::string_view key);
Result<bool> req_bool(const Json& obj, std::string_view key);
Result<std::int64_t> req_i64(const Json& obj, std::string_view key);
Result<std::int32_t> req_i32(const Json& obj, std::string_view key);
Result<std::uint32_t> req_u32(const Json& obj, std::string_view key);
Result<std::uint64_t> req_u64(const Json& obj, std::string_view key);
Result<double> req_f64(const Json& obj, std::string_view key);

// Integers are read exactly: a floating-point value (even 5.0) or a value outside the type's range is an error.
// An `obj` that is not an object is an error.

// Writes compact JSON text (no spaces), as the server and the pages expect. Invalid UTF-8 in strings is replaced
// by U+FFFD rather than failing.
std::string dump(const OrderedJson& value);
std::string dump(const Json& value);

}  // namespace kelvaro::json
