#include "platform/base/json.hpp"
#include "platform/base/json_lossy.hpp"
#include "platform/base/json_type.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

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

std::string field_text(const FieldFault& f) {
  using K = FieldFault::Kind;
  switch (f.kind) {
    case K::NotObject:
      return fmt::format("expected a JSON object with field `{}`, found {}", f.key,
                         type_name(*f.found, TypeWords::Article));
    case K::Missing:
      return fmt::format("missing field `{}`", f.key);
    case K::Duplicate:
      return fmt::format("duplicate key `{}`", f.key);
    case K::OutOfRange:
      return fmt::format("invalid value for field `{}`: {} is out of range for {}", f.key, f.found->dump(), f.type);
    case K::WrongType:
      break;
  }
  const std::string_view expected = f.type == "string" ? "a string"
                                    : f.type == "bool" ? "a boolean"
                                    : f.type == "f64"  ? "a number"
                                                       : f.type;
  return fmt::format("invalid type for field `{}`: expected {}, found {}", f.key, expected,
                     type_name(*f.found, TypeWords::Article));
}

template <class T>
constexpr std::string_view reader_type() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else
    return "u8";
}

template <class T>
tl::unexpected<Error> fault(const Wording& w, FieldFault::Kind kind, std::string_view key, const Json* found,
                            bool nullable) {
  FieldFault f{.kind = kind, .key = key, .found = found, .type = reader_type<T>(), .nullable = nullable};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    f.max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  return fail(w.text(f));
}

template <class T>
Result<T> read_value(const Json& v, std::string_view key, const Wording& w, bool nullable) {
  using K = FieldFault::Kind;
  if (is_duplicate(v)) return fault<T>(w, K::Duplicate, key, &v, nullable);
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
  } else {
    // Integers are exact: floats and values outside T's range are refused.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fault<T>(w, K::OutOfRange, key, &v, nullable);
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      bool in_range = false;
      if constexpr (std::is_unsigned_v<T>) {
        in_range = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max();
      } else {
        in_range = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
      }
      if (!in_range) return fault<T>(w, K::OutOfRange, key, &v, nullable);
      return static_cast<T>(i);
    }
  }
  return fault<T>(w, K::WrongType, key, &v, nullable);
}

// What a key holds: nothing (missing, or null where the wording or the reader takes null for missing), a value,
// or an error (a non-object where the wording refuses them).
enum class Presence { Absent, Present };
template <class T>
Result<Presence> look_up(const Json& obj, std::string_view key, const Wording& w, bool null_is_absent,
                         const Json*& out) {
  if (!obj.is_object()) {
    if (w.refuses_non_objects) return fault<T>(w, FieldFault::Kind::NotObject, key, &obj, null_is_absent);
    return Presence::Absent;
  }
  const auto it = obj.find(key);
  if (it == obj.end() || (it->is_null() && null_is_absent)) return Presence::Absent;
  out = &*it;
  return Presence::Present;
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
  struct TooDeep {};
  // `depth` is the number of containers already open around the one that starts.
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw TooDeep{};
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
  } catch (const TooDeep&) {
    return fail(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
  }
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a `\uXXXX` escape at `i`, or nothing.
std::optional<unsigned> escaped_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = hex_digit(s[i + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

bool is_high_surrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Whether the text holds an escape that may name a surrogate ("\ud..." in either letter case).
bool may_escape_surrogate(std::string_view s) {
  for (auto at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 2)) {
    if (at + 2 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D')) return true;
  }
  return false;
}

// Every escaped surrogate without its partner written as `\ufffd`. A backslash outside a string makes the text no
// JSON anyway, so escapes are read wherever they stand; `\\` is passed over whole.
std::string replace_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    const auto unit = escaped_unit(s, i);
    if (!unit) {
      out.append(s.substr(i, std::min<std::size_t>(2, s.size() - i)));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const auto next = escaped_unit(s, i + 6);
      if (next && is_low_surrogate(*next)) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit))
      out += "\\ufffd";
    else
      out.append(s.substr(i, 6));
    i += 6;
  }
  return out;
}

}  // namespace

Result<Json> parse_lossy(std::string_view text) {
  const bool valid = utf8::is_valid(text);
  if (valid && !may_escape_surrogate(text)) return parse_strict(text);
  const std::string repaired = valid ? std::string(text) : utf8::lossy(text);
  return parse_strict(may_escape_surrogate(repaired) ? replace_lone_surrogates(repaired) : repaired);
}

bool is_duplicate(const Json& value) {
  return value.is_discarded();
}

std::string_view type_name(const Json& value, TypeWords words) {
  // Columns: null, boolean, integer, floating point, string, array, object, duplicate, anything else.
  static constexpr std::array<std::array<std::string_view, 9>, 3> kWords{{
      {"null", "boolean", "number", "number", "string", "array", "object", "value", "value"},
      {"null", "a boolean", "an integer", "a floating-point number", "a string", "an array", "an object",
       "a key given twice", "a value"},
      {"null", "boolean", "integer", "floating point", "string", "sequence", "map", "value", "value"},
  }};
  std::size_t column = 8;
  switch (value.type()) {
    case Json::value_t::null:
      column = 0;
      break;
    case Json::value_t::boolean:
      column = 1;
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      column = 2;
      break;
    case Json::value_t::number_float:
      column = 3;
      break;
    case Json::value_t::string:
      column = 4;
      break;
    case Json::value_t::array:
      column = 5;
      break;
    case Json::value_t::object:
      column = 6;
      break;
    case Json::value_t::discarded:
      column = 7;
      break;
    case Json::value_t::binary:
      break;
  }
  return kWords[static_cast<std::size_t>(words)][column];
}

bool FieldFault::is_negative() const {
  return found != nullptr && found->is_number_integer() && !found->is_number_unsigned() &&
         found->get<std::int64_t>() < 0;
}

const Wording kFieldWording{.text = field_text, .null_is_missing = true, .refuses_non_objects = true};

template <class T>
Result<T> as(const Json& value, std::string_view key, const Wording& w) {
  return read_value<T>(value, key, w, false);
}

template <class T>
Result<std::optional<T>> opt(const Json& obj, std::string_view key, const Wording& w) {
  const Json* v = nullptr;
  auto p = look_up<T>(obj, key, w, true, v);
  if (!p) return fail(p.error());
  if (*p == Presence::Absent) return std::optional<T>{};
  auto r = read_value<T>(*v, key, w, true);
  if (!r) return fail(r.error());
  return std::optional<T>(std::move(*r));
}

template <class T>
Result<T> req(const Json& obj, std::string_view key, const Wording& w) {
  const Json* v = nullptr;
  auto p = look_up<T>(obj, key, w, w.null_is_missing, v);
  if (!p) return fail(p.error());
  if (*p == Presence::Absent) return fault<T>(w, FieldFault::Kind::Missing, key, nullptr, false);
  return read_value<T>(*v, key, w, false);
}

template <class T>
Result<T> value_or(const Json& obj, std::string_view key, T fallback, const Wording& w) {
  const Json* v = nullptr;
  auto p = look_up<T>(obj, key, w, w.null_is_missing, v);
  if (!p) return fail(p.error());
  if (*p == Presence::Absent) return fallback;
  return read_value<T>(*v, key, w, false);
}

template <class T>
Result<void> read_into(const Json& obj, std::string_view key, T& out, const Wording& w) {
  auto r = value_or<T>(obj, key, out, w);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

template <class T>
Result<void> read_into(const Json& obj, std::string_view key, std::optional<T>& out, const Wording& w) {
  auto r = opt<T>(obj, key, w);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

#define KELVARO_JSON_DEFINE(T)                                                             \
  template Result<T> as<T>(const Json&, std::string_view, const Wording&);                 \
  template Result<std::optional<T>> opt<T>(const Json&, std::string_view, const Wording&); \
  template Result<T> req<T>(const Json&, std::string_view, const Wording&);                \
  template Result<T> value_or<T>(const Json&, std::string_view, T, const Wording&);        \
  template Result<void> read_into<T>(const Json&, std::string_view, T&, const Wording&);   \
  template Result<void> read_into<T>(const Json&, std::string_view, std::optional<T>&, const Wording&);
KELVARO_JSON_READ_TYPES(KELVARO_JSON_DEFINE)
#undef KELVARO_JSON_DEFINE

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelvaro::json
