#pragma once
// Reading JSON text from outside (a server's reply, a pushed frame) so that one ill-formed string never makes the
// whole text unreadable.
#include <string_view>

#include "platform/base/json.hpp"

namespace kelvaro::json {

// parse_strict with the strings read lossily: every byte that starts no valid UTF-8 sequence and every escaped
// surrogate without its partner (`\ud800`) reads as U+FFFD; everything else is as parse_strict reads it.
[[nodiscard]] Result<Json> parse_lossy(std::string_view text);

}  // namespace kelvaro::json
