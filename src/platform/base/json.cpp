#include "platform/base/json.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace kelvaro::json {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string strip_exception_id(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    const auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating-point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::discarded:
      return "a key given twice";
    default:
      return "a value";
  }
}

tl::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& v) {
  return fail(fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected, kind_of(v)));
}

// The value of `key`, or null when `obj` lacks it. Errors when `obj` is not an object or gives the key twice.
Result<const Json*> field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return fail(fmt::format("expected a JSON object with field `{}`, found {}", key, kind_of(obj)));
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (is_duplicate(*it)) return fail(fmt::format("duplicate key `{}`", key));
  return &*it;
}

// Reads an integer of type T exactly: floats and values outside T's range are errors.
template <class T>
Result<std::optional<T>> opt_int(const Json& obj, std::string_view key, std::string_view type_name) {
  auto f = field(obj, key);
  if (!f) return fail(f.error());
  if (*f == nullptr) return std::optional<T>{};
  const Json& v = **f;
  const auto out_of_range = [&](const std::string& shown) {
    return fail(fmt::format("invalid value for field `{}`: {} is out of range for {}", key, shown, type_name));
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(std::to_string(u));
    return std::optional<T>(static_cast<T>(u));
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return out_of_range(std::to_string(i));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return out_of_range(std::to_string(i));
    }
    return std::optional<T>(static_cast<T>(i));
  }
  return wrong_type(key, type_name, v);
}

template <class T>
Result<T> required(Result<std::optional<T>> r, std::string_view key) {
  if (!r) return fail(r.error());
  if (!*r) return fail(fmt::format("missing field `{}`", key));
  return std::move(**r);
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // Per open object: the keys seen so far and those seen twice. When the object closes, each key seen twice gets
  // the marker in place of its last value.
  struct OpenObject {
    std::set<std::string> seen;
    std::set<std::string> twice;
  };
  std::vector<OpenObject> open_objects;
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) {
          for (const std::string& key : open_objects.back().twice) parsed[key] = Json(Json::value_t::discarded);
          open_objects.pop_back();
        }
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty()) {
          auto key = parsed.get<std::string>();
          OpenObject& obj = open_objects.back();
          if (!obj.seen.insert(key).second) obj.twice.insert(std::move(key));
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const Json::exception& e) {
    return fail(strip_exception_id(e.what()));
  }
}

bool is_duplicate(const Json& value) {
  return value.is_discarded();
}

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
  auto f = field(obj, key);
  if (!f) return fail(f.error());
  if (*f == nullptr) return std::optional<std::string>{};
  if (!(*f)->is_string()) return wrong_type(key, "a string", **f);
  return std::optional<std::string>((*f)->get<std::string>());
}

Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
  auto f = field(obj, key);
  if (!f) return fail(f.error());
  if (*f == nullptr) return std::optional<bool>{};
  if (!(*f)->is_boolean()) return wrong_type(key, "a boolean", **f);
  return std::optional<bool>((*f)->get<bool>());
}

Result<std::optional<std::int64_t>> opt_i64(const Json& obj, std::string_view key) {
  return opt_int<std::int64_t>(obj, key, "i64");
}
Result<std::optional<std::int32_t>> opt_i32(const Json& obj, std::string_view key) {
  return opt_int<std::int32_t>(obj, key, "i32");
}
Result<std::optional<std::uint32_t>> opt_u32(const Json& obj, std::string_view key) {
  return opt_int<std::uint32_t>(obj, key, "u32");
}
Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key) {
  return opt_int<std::uint64_t>(obj, key, "u64");
}

Result<std::optional<double>> opt_f64(const Json& obj, std::string_view key) {
  auto f = field(obj, key);
  if (!f) return fail(f.error());
  if (*f == nullptr) return std::optional<double>{};
  if (!(*f)->is_number()) return wrong_type(key, "a number", **f);
  return std::optional<double>((*f)->get<double>());
}

Result<std::string> req_string(const Json& obj, std::string_view key) {
  return required(opt_string(obj, key), key);
}
Result<bool> req_bool(const Json& obj, std::string_view key) {
  return required(opt_bool(obj, key), key);
}
Result<std::int64_t> req_i64(const Json& obj, std::string_view key) {
  return required(opt_i64(obj, key), key);
}
Result<std::int32_t> req_i32(const Json& obj, std::string_view key) {
  return required(opt_i32(obj, key), key);
}
Result<std::uint32_t> req_u32(const Json& obj, std::string_view key) {
  return required(opt_u32(obj, key), key);
}
Result<std::uint64_t> req_u64(const Json& obj, std::string_view key) {
  return required(opt_u64(obj, key), key);
}
Result<double> req_f64(const Json& obj, std::string_view key) {
  return required(opt_f64(obj, key), key);
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelvaro::json
