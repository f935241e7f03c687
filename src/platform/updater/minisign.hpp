#pragma once
// Verification of minisign signatures (Ed25519, over the BLAKE2b-512 prehash for "ED" signatures or the raw data
// for legacy "Ed" ones), including the trusted comment's global signature. Failure is closed: anything that does not
// parse or verify is an error.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace kelvaro::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the key line ("RW...") or from a whole public-key file (comment line + key line).
[[nodiscard]] Result<MinisignPublicKey> parse_public_key(std::string_view text);
// From the base64 text of a whole public-key file, as the build setting holds it.
[[nodiscard]] Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64_file);

// `signature_file` is the text of a .minisig file. Returns the trusted comment on success.
[[nodiscard]] Result<std::string> verify(const MinisignPublicKey& key, std::string_view data,
                                         std::string_view signature_file);

}  // namespace kelvaro::updater
