#pragma once
// The roots every TLS connection of the program verifies its peer against: the system's CA bundle and directory
// (OpenSSL's default locations), in one store shared by the HTTP client and the WebSocket client. Both are looked up
// per certificate, so the store holds only the roots connections were verified against (a store of its own per
// connection, with the bundle read whole, held every root again: some 0.7 MB while the connection lived). And the
// settings both clients give a connection, so that they verify alike.
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/base/result.hpp"

namespace kelvaro::http {

// A new reference to the shared store (the caller frees it with X509_STORE_free), or null when the roots cannot be
// read. Any thread.
X509_STORE* shared_root_store();

// A client context of the program: the shared roots (OpenSSL's built-in default locations, never the environment's,
// when they cannot be read), peer
// verification, TLS 1.2 at the least.
[[nodiscard]] Result<void> prepare_client_context(SSL_CTX* ctx);

// The program's one TLS client context, prepared as above: built once, and again only when the roots are read again
// (a day later, or when a test changes them). A new reference (the caller frees it with SSL_CTX_free). Any thread.
[[nodiscard]] Result<SSL_CTX*> shared_client_context();

// One connection to `host` (a name or an address literal), of either client: the name it asks for (SNI, for a name),
// the name or address the peer's certificate must carry, with no partial wildcards, and HTTP/1.1 offered (ALPN).
[[nodiscard]] Result<void> prepare_client_session(SSL* ssl, const std::string& host);

// The text of a failed handshake: "TLS handshake failed: certificate verify failed ({reason})" when the peer's
// certificate was refused, else "TLS handshake failed: {detail}".
std::string tls_failure_text(SSL* ssl, std::string_view detail);

}  // namespace kelvaro::http

namespace kelvaro::http::detail {

// For tests only: every TLS connection then trusts nothing but the authorities in `ca_file` (instead of the
// system's roots), so a test can speak to a loopback server whose certificate its own authority issued.
// Verification of the peer and its host name stays as it is.
void trust_only_for_tests(std::string ca_file);

}  // namespace kelvaro::http::detail
