#include "api/wire.hpp"

#include <limits>

#include <fmt/format.h>

namespace kelvaro::api::wire {
namespace {

Error type_error(const Json& value, std::string_view expected, std::string_view key) {
  if (json::is_duplicate(value)) return Error(fmt::format("duplicate field `{}`", key));
  return Error(fmt::format("invalid type: {}, expected {} for `{}`", describe(value), expected, key));
}

Error missing(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key));
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return fmt::format("string {}", Json(s.size() > 64 ? s.substr(0, 64) + "..." : s).dump());
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::discarded:
      return "a key given twice";
    default:
      return "value";
  }
}

Result<void> expect_object(const Json& value, std::string_view expected) {
  if (value.is_object()) return {};
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

const Json* find(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<const Json*> find_aliased(const Json& obj, std::string_view key, std::string_view alias) {
  const Json* a = find(obj, key);
  const Json* b = find(obj, alias);
  if (a != nullptr && b != nullptr) return fail(fmt::format("duplicate field `{}`", key));
  return a != nullptr ? a : b;
}

Result<std::string> as_string(const Json& value, std::string_view key) {
  if (!value.is_string()) return tl::unexpected(type_error(value, "a string", key));
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return tl::unexpected(type_error(value, "a boolean", key));
  return value.get<bool>();
}

Result<std::uint64_t> as_u64(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: {}, expected u64 for `{}`", describe(value), key));
  }
  return tl::unexpected(type_error(value, "u64", key));
}

Result<std::int64_t> as_i64(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return fail(fmt::format("invalid value: {}, expected i64 for `{}`", describe(value), key));
  }
  return tl::unexpected(type_error(value, "i64", key));
}

Result<std::string> required_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (v == nullptr) return tl::unexpected(missing(key));
  return as_string(*v, key);
}

Result<std::string> string_or(const Json& obj, std::string_view key, std::string fallback) {
  const Json* v = find(obj, key);
  if (v == nullptr) return fallback;
  return as_string(*v, key);
}

Result<bool> bool_or(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  if (v == nullptr) return fallback;
  return as_bool(*v, key);
}

Result<std::uint64_t> u64_or(const Json& obj, std::string_view key, std::uint64_t fallback) {
  const Json* v = find(obj, key);
  if (v == nullptr) return fallback;
  return as_u64(*v, key);
}

Result<std::int64_t> i64_or(const Json& obj, std::string_view key, std::int64_t fallback) {
  const Json* v = find(obj, key);
  if (v == nullptr) return fallback;
  return as_i64(*v, key);
}

namespace {
template <class T, class Read>
Result<std::optional<T>> optional_of(const Json& obj, std::string_view key, Read read) {
  const Json* v = find(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read(*v, key);
  if (!r) return tl::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}
}  // namespace

Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  return optional_of<std::string>(obj, key, as_string);
}
Result<std::optional<bool>> optional_bool(const Json& obj, std::string_view key) {
  return optional_of<bool>(obj, key, as_bool);
}
Result<std::optional<std::uint64_t>> optional_u64(const Json& obj, std::string_view key) {
  return optional_of<std::uint64_t>(obj, key, as_u64);
}
Result<std::optional<std::int64_t>> optional_i64(const Json& obj, std::string_view key) {
  return optional_of<std::int64_t>(obj, key, as_i64);
}

}  // namespace kelvaro::api::wire
