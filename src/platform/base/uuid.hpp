#pragma once
// Version 4 UUIDs from the kernel's random source, lower-case hyphenated.
#include <string>
#include <string_view>

namespace kelvaro::uuid {

std::string new_v4();
// True for any RFC 4122 text form "8-4-4-4-12" of hexadecimal digits (either case).
bool is_valid(std::string_view text);

}  // namespace kelvaro::uuid
