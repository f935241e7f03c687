#pragma once
// Version 4 UUIDs from the kernel's random source, lower-case hyphenated, and the two checks of UUID texts: the
// hyphenated form alone (what this program writes), and any of the standard forms (what a server may send).
#include <string>
#include <string_view>

namespace kelvaro::uuid {

std::string new_v4();
// True for the hyphenated text form "8-4-4-4-12" of hexadecimal digits (either case), and no other.
bool is_hyphenated(std::string_view text);
// True for any standard text form: hyphenated, 32 hexadecimal digits, hyphenated in braces, or "urn:uuid:" followed
// by the hyphenated form (the prefix and the digits in either case).
bool is_any_text_form(std::string_view text);

}  // namespace kelvaro::uuid
