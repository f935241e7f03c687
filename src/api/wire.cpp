#include "api/wire.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/base/json_type.hpp"
#include "platform/base/utf8.hpp"

namespace kelvaro::api::wire {
namespace {

std::string wire_text(const json::FieldFault& f) {
  using K = json::FieldFault::Kind;
  switch (f.kind) {
    case K::Missing:
    case K::NotObject:
      return fmt::format("missing field `{}`", f.key);
    case K::Duplicate:
      return fmt::format("duplicate field `{}`", f.key);
    case K::OutOfRange:
      return fmt::format("invalid value: {}, expected {} for `{}`", describe(*f.found), f.type, f.key);
    case K::WrongType:
      break;
  }
  const std::string_view expected = f.type == "string" ? "a string" : f.type == "bool" ? "a boolean" : f.type;
  return fmt::format("invalid type: {}, expected {} for `{}`", describe(*f.found), expected, f.key);
}

}  // namespace

const json::Wording kWording{.text = wire_text, .null_is_missing = false, .refuses_non_objects = false};

std::string describe(const Json& value) {
  if (json::is_duplicate(value)) return "a key given twice";
  const std::string_view type = json::type_name(value, json::TypeWords::Data);
  if (value.is_boolean()) return fmt::format("{} `{}`", type, value.get<bool>());
  if (value.is_number_unsigned()) return fmt::format("{} `{}`", type, value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{} `{}`", type, value.get<std::int64_t>());
  if (value.is_number_float()) return fmt::format("{} `{}`", type, value.get<double>());
  if (value.is_string()) {
    // Cut at a character boundary; the text may still be no UTF-8 at all, so it is written lossily.
    const auto& s = value.get_ref<const std::string&>();
    const std::string shown = s.size() > 64 ? std::string(utf8::cut(s, 64)) + "..." : s;
    return fmt::format("{} {}", type, json::dump(Json(shown)));
  }
  return std::string(type);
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
  return json::as<std::string>(value, key, kWording);
}
Result<bool> as_bool(const Json& value, std::string_view key) {
  return json::as<bool>(value, key, kWording);
}
Result<std::uint64_t> as_u64(const Json& value, std::string_view key) {
  return json::as<std::uint64_t>(value, key, kWording);
}
Result<std::int64_t> as_i64(const Json& value, std::string_view key) {
  return json::as<std::int64_t>(value, key, kWording);
}

Result<std::string> required_string(const Json& obj, std::string_view key) {
  return json::req<std::string>(obj, key, kWording);
}

Result<std::string> string_or(const Json& obj, std::string_view key, std::string fallback) {
  return json::value_or<std::string>(obj, key, std::move(fallback), kWording);
}
Result<bool> bool_or(const Json& obj, std::string_view key, bool fallback) {
  return json::value_or<bool>(obj, key, fallback, kWording);
}
Result<std::uint64_t> u64_or(const Json& obj, std::string_view key, std::uint64_t fallback) {
  return json::value_or<std::uint64_t>(obj, key, fallback, kWording);
}
Result<std::int64_t> i64_or(const Json& obj, std::string_view key, std::int64_t fallback) {
  return json::value_or<std::int64_t>(obj, key, fallback, kWording);
}

Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  return json::opt<std::string>(obj, key, kWording);
}
Result<std::optional<bool>> optional_bool(const Json& obj, std::string_view key) {
  return json::opt<bool>(obj, key, kWording);
}
Result<std::optional<std::uint64_t>> optional_u64(const Json& obj, std::string_view key) {
  return json::opt<std::uint64_t>(obj, key, kWording);
}
Result<std::optional<std::int64_t>> optional_i64(const Json& obj, std::string_view key) {
  return json::opt<std::int64_t>(obj, key, kWording);
}

}  // namespace kelvaro::api::wire
