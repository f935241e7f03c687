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

// The deepest nesting of arrays and objects taken from outside. Copying or writing a value recurses once per level,
// so a deeper text could exhaust the stack; no record the program reads comes near it.
inline constexpr int kMaxDepth = 128;

// Parses one JSON text. Errors: invalid JSON, anything but white space after the value, arrays and objects nested
// deeper than kMaxDepth ("JSON nested deeper than 128 levels"); the message names the problem. A key given twice in one
// object does not fail the parse: its value becomes a marker (see `is_duplicate`) that every reader refuses, so a
// record fails only when it reads that key, and a duplicate inside a member that nobody reads is ignored like the rest
// of that member.
[[nodiscard]] Result<Json> parse_strict(std::string_view text);

// True for the value of a key that its object gives twice. It is no JSON value: every type test on it is false.
bool is_duplicate(const Json& value);

// Field readers for records: one set for every kind of record, each kind keeping its own error texts (a
// `Wording`). With `kFieldWording`: `obj` must be an object; a missing key or null gives the optional's empty value;
// a present value of the wrong type or out of range is an error naming the key, and so is a duplicate key
// ("duplicate key `key`"); a missing required key is "missing field `key`".
// Integers are read exactly: a floating-point value (even 5.0) or a value outside the type's range is an error.
// The types read: std::string, bool, double, std::int64_t, std::int32_t, std::uint64_t, std::uint32_t,
// std::uint16_t, std::uint8_t.

// Why a field could not be read.
struct FieldFault {
  enum class Kind { NotObject, Missing, Duplicate, WrongType, OutOfRange };
  Kind kind;
  std::string_view key;
  const Json* found = nullptr;  // the value (WrongType, OutOfRange) or the non-object (NotObject)
  std::string_view type;        // the type wanted: "string", "bool", "f64", "i64", "i32", "u64", "u32", "u16", "u8"
  bool nullable = false;        // the reader would have taken null
  std::uint64_t max = 0;        // OutOfRange: the largest value of the type wanted
  bool is_unsigned() const { return type.starts_with('u'); }
  bool is_signed() const { return type.starts_with('i'); }
  bool is_negative() const;  // `found` is an integer below zero
};

// How one kind of record words its reading errors, and how it takes null and non-objects.
struct Wording {
  std::string (*text)(const FieldFault&);
  bool null_is_missing = true;      // null reads as a missing key (else as a value of the wrong type)
  bool refuses_non_objects = true;  // a field of a non-object is an error (else the non-object reads as empty)
};
extern const Wording kFieldWording;

// A present value, read as T: null, a duplicate marker or a wrong type is an error.
template <class T>
[[nodiscard]] Result<T> as(const Json& value, std::string_view key, const Wording& w = kFieldWording);
// Missing key or null: empty.
template <class T>
[[nodiscard]] Result<std::optional<T>> opt(const Json& obj, std::string_view key, const Wording& w = kFieldWording);
// Missing key: an error (null too where the wording takes null for missing).
template <class T>
[[nodiscard]] Result<T> req(const Json& obj, std::string_view key, const Wording& w = kFieldWording);
// Missing key: `fallback` (null too where the wording takes null for missing).
template <class T>
[[nodiscard]] Result<T> value_or(const Json& obj, std::string_view key, T fallback, const Wording& w = kFieldWording);
// Into a field of a record that holds its default: a missing key keeps `out`; an optional `out` takes null.
template <class T>
[[nodiscard]] Result<void> read_into(const Json& obj, std::string_view key, T& out, const Wording& w = kFieldWording);
template <class T>
[[nodiscard]] Result<void> read_into(const Json& obj, std::string_view key, std::optional<T>& out,
                                     const Wording& w = kFieldWording);

#define KELVARO_JSON_READ_TYPES(X) \
  X(std::string)                   \
  X(bool)                          \
  X(double)                        \
  X(std::int64_t)                  \
  X(std::int32_t)                  \
  X(std::uint64_t)                 \
  X(std::uint32_t)                 \
  X(std::uint16_t)                 \
  X(std::uint8_t)
#define KELVARO_JSON_DECLARE(T)                                                                   \
  extern template Result<T> as<T>(const Json&, std::string_view, const Wording&);                 \
  extern template Result<std::optional<T>> opt<T>(const Json&, std::string_view, const Wording&); \
  extern template Result<T> req<T>(const Json&, std::string_view, const Wording&);                \
  extern template Result<T> value_or<T>(const Json&, std::string_view, T, const Wording&);        \
  extern template Result<void> read_into<T>(const Json&, std::string_view, T&, const Wording&);   \
  extern template Result<void> read_into<T>(const Json&, std::string_view, std::optional<T>&, const Wording&);
KELVARO_JSON_READ_TYPES(KELVARO_JSON_DECLARE)
#undef KELVARO_JSON_DECLARE

inline Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
  return opt<std::string>(obj, key);
}
inline Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
  return opt<bool>(obj, key);
}
inline Result<std::optional<std::int64_t>> opt_i64(const Json& obj, std::string_view key) {
  return opt<std::int64_t>(obj, key);
}
inline Result<std::optional<std::int32_t>> opt_i32(const Json& obj, std::string_view key) {
  return opt<std::int32_t>(obj, key);
}
inline Result<std::optional<std::uint32_t>> opt_u32(const Json& obj, std::string_view key) {
  return opt<std::uint32_t>(obj, key);
}
inline Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key) {
  return opt<std::uint64_t>(obj, key);
}
inline Result<std::optional<double>> opt_f64(const Json& obj, std::string_view key) {
  return opt<double>(obj, key);
}
inline Result<std::string> req_string(const Json& obj, std::string_view key) {
  return req<std::string>(obj, key);
}
inline Result<bool> req_bool(const Json& obj, std::string_view key) {
  return req<bool>(obj, key);
}
inline Result<std::int64_t> req_i64(const Json& obj, std::string_view key) {
  return req<std::int64_t>(obj, key);
}
inline Result<std::int32_t> req_i32(const Json& obj, std::string_view key) {
  return req<std::int32_t>(obj, key);
}
inline Result<std::uint32_t> req_u32(const Json& obj, std::string_view key) {
  return req<std::uint32_t>(obj, key);
}
inline Result<std::uint64_t> req_u64(const Json& obj, std::string_view key) {
  return req<std::uint64_t>(obj, key);
}
inline Result<double> req_f64(const Json& obj, std::string_view key) {
  return req<double>(obj, key);
}

// Writes compact JSON text (no spaces), as the server and the pages expect. Invalid UTF-8 in strings is replaced
// by U+FFFD rather than failing.
std::string dump(const OrderedJson& value);
std::string dump(const Json& value);

}  // namespace kelvaro::json
