#pragma once
// The name of a value's JSON type, as the reading errors write it.
#include <string_view>

#include "platform/base/json.hpp"

namespace kelvaro::json {

// The words a message uses for a value's JSON type. Each kind of message keeps the words it has always used:
// `Plain` ("boolean", "number", "array", "object"; a duplicate is a "value"), `Article` ("a boolean", "an integer",
// "a floating-point number", "an array", "an object"; a duplicate is "a key given twice") and `Data` ("boolean",
// "integer", "floating point", "sequence", "map"; a duplicate is a "value"). Null is "null" in all three.
enum class TypeWords { Plain, Article, Data };
std::string_view type_name(const Json& value, TypeWords words);

}  // namespace kelvaro::json
