#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base/crypto.hpp"

namespace kelvaro::updater {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  for (auto line : lines) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = crypto::base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("invalid minisign public key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64_file) {
  auto file = crypto::base64_decode(base64_file);
  if (!file) return fail("invalid minisign public key: not base64");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<std::string> verify(const MinisignPublicKey& key, std::string_view data, std::string_view signature_file) {
  if (!sodium_ready()) return fail("signature check unavailable: libsodium did not initialise");
  auto lines = lines_of(signature_file);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return fail("invalid signature file");
  }
  auto sig = crypto::base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("invalid signature file");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("unsupported signature algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return fail("the signature was made with a different key");
  }
  const std::uint8_t* signature = sig->data() + 10;
  int ok;
  if (prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (ok != 0) return fail("signature verification failed");

  const std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = crypto::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("invalid signature file");
  std::vector<std::uint8_t> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return fail("trusted comment verification failed");
  }
  return std::string(trusted);
}

}  // namespace kelvaro::updater
