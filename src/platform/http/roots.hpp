#pragma once
// The roots every TLS connection of the program verifies its peer against: the system's CA bundle and directory
// as libcurl names them, in one store shared by the HTTP client and the WebSocket client. Both are looked up per
// certificate, so the store holds only the roots connections were verified against (a store of its own per
// connection, with the bundle read whole, held every root again: some 0.7 MB while the connection lived).
#include <string>

#include <openssl/types.h>

namespace kelvaro::http {

// A new reference to the shared store (the caller frees it with X509_STORE_free), or null when the roots cannot be
// read. Any thread.
X509_STORE* shared_root_store();

}  // namespace kelvaro::http

namespace kelvaro::http::detail {

// For tests only: every TLS connection then trusts nothing but the authorities in `ca_file` (instead of the
// system's roots), so a test can speak to a loopback server whose certificate its own authority issued.
// Verification of the peer and its host name stays as it is.
void trust_only_for_tests(std::string ca_file);

}  // namespace kelvaro::http::detail
