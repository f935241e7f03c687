#pragma once
// What a page command's body gives back: the JSON answer (keys in the order set), or the plain error text.
#include <string>

#include <tl/expected.hpp>

#include "platform/base/json.hpp"

namespace kelvaro::commands {

using CommandResult = tl::expected<json::OrderedJson, std::string>;

}  // namespace kelvaro::commands
