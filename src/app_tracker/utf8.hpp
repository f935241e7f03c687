#pragma once
// Small UTF-8 helpers for outside text (window properties, protocol lines).
#include <string>
#include <string_view>

namespace kelvaro::app_tracker {

bool is_valid_utf8(std::string_view bytes);
// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Whether the text (valid UTF-8) contains a character of the Unicode White_Space set.
bool contains_unicode_space(std::string_view text);
// The text without Unicode White_Space at either end. Invalid UTF-8 is left as it is.
std::string_view trim_unicode_space(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that does not end inside a multi-byte sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace kelvaro::app_tracker
