#pragma once
// Small UTF-8 helpers for outside text (window properties, protocol lines, file names).
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvaro::utf8 {

bool is_valid(std::string_view bytes);
// The text with every invalid sequence replaced by U+FFFD (one per byte that starts no valid sequence).
std::string lossy(std::string_view bytes);
// The text with every byte that starts no valid sequence written as "\xNN" (two lower-case hex digits).
std::string escape_invalid(std::string_view bytes);
// A path as text: its bytes, lossy as above.
std::string path_text(const std::filesystem::path& path);
// Whether the text (valid UTF-8) contains a character of the Unicode White_Space set.
bool contains_unicode_space(std::string_view text);
// The text without Unicode White_Space at either end. Invalid UTF-8 is left as it is.
std::string_view trim_unicode_space(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that does not end inside a multi-byte sequence.
std::string_view cut(std::string_view text, std::size_t max_bytes);

}  // namespace kelvaro::utf8
