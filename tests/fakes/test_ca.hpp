#pragma once
// Certificates made at test time with the openssl tool: a certificate authority of the test's own and server
// certificates it signs. Nothing here is ever built into the product; each test makes fresh keys in its temp dir.
#include <filesystem>
#include <string>

namespace kelvaro::test {

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A new self-signed authority named `name` in `dir` ({name}-ca.pem, {name}-ca.key).
CertFiles make_test_ca(const std::filesystem::path& dir, const std::string& name);
// A server certificate signed by `ca` for `subject_alt_name` (for example "IP:127.0.0.1" or "DNS:localhost").
CertFiles issue_server_cert(const CertFiles& ca, const std::filesystem::path& dir, const std::string& name,
                            const std::string& subject_alt_name);

}  // namespace kelvaro::test
