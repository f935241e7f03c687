#pragma once
// Digests and base64 (OpenSSL). Any thread may call.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace kelvaro::crypto {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);
// SHA-256 of a file's contents, read in blocks; errors name the file and the operating system's reason.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// Standard base64 with padding ("=").
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict reader of standard padded base64: a length that is not a multiple of 4, a character outside the alphabet
// or misplaced padding is an error.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kelvaro::crypto
