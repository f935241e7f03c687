#pragma once
// Texts of HTTP statuses and OS errors, in the forms the rest of the program parses and shows.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/os_error.hpp"

namespace kelvaro::http {

// The standard reason phrase of a status ("Not Found"); "<unknown status code>" for a status without one.
std::string_view reason_phrase(std::uint16_t status);

// "{status} {reason phrase}", for example "403 Forbidden" or "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// "{strerror} (os error N)", for example "No such file or directory (os error 2)".
using kelvaro::os_error_text;

// The text of a reply body that could not be read or decoded: "error decoding response body: {detail}".
std::string decode_error_text(std::string_view detail);

// Percent-encodes one path segment or query value: everything but A-Z a-z 0-9 - _ ~ becomes %XX (the dot too, so
// "." and ".." cannot act as dot segments), so a UUID comes out unchanged and no outside text can add a path
// segment, a query or a fragment.
std::string encode_component(std::string_view text);

}  // namespace kelvaro::http
