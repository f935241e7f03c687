#include "platform/http/roots.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/http/bundle_lookup.hpp"
#include "platform/http/url.hpp"

namespace kelvaro::http {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StoreRef = std::unique_ptr<X509_STORE, StoreFree>;

bool exists(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0;
}

// The system's CA bundle and directory, made into one store once and shared by all connections; both are read per
// certificate asked for, so no connection reads the whole bundle (over 200,000 allocations and tens of ms of CPU
// each time). The store is read again after a day, so a long-running program still picks up an updated bundle.
class SharedRoots {
 public:
  // A reference to the current store, or null when the roots cannot be read.
  StoreRef take() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!store_ || now - built_ >= kLifetime) {
      if (!defaults_read_) read_defaults();
      store_ = build();
      built_ = now;
    }
    if (!store_ || X509_STORE_up_ref(store_.get()) != 1) return nullptr;
    return StoreRef(store_.get());
  }

  void trust_only(std::string ca_file) {
    std::lock_guard lock(mu_);
    file_ = std::move(ca_file);
    dir_.clear();
    defaults_read_ = true;
    store_.reset();
  }

 private:
  static constexpr std::chrono::hours kLifetime{24};

  // OpenSSL's own default locations (on Debian the system's ca-certificates bundle and /etc/ssl/certs), without
  // the variables that would move them: the program takes no settings from its environment.
  void read_defaults() {
    defaults_read_ = true;
    if (const char* file = X509_get_default_cert_file(); exists(file)) file_ = file;
    if (const char* dir = X509_get_default_cert_dir(); exists(dir)) dir_ = dir;
  }

  StoreRef build() const {
    if (file_.empty() && dir_.empty()) return nullptr;
    StoreRef store(X509_STORE_new());
    if (!store) return nullptr;
    // The bundle is looked up per subject, so the store keeps only the roots its connections were judged by.
    if (!file_.empty() && !add_bundle_lookup(store.get(), file_)) return nullptr;
    // The directory is looked up per certificate.
    if (!dir_.empty() && X509_STORE_load_path(store.get(), dir_.c_str()) != 1) return nullptr;
    // Trusted certificates first, and a chain may end at any certificate of the store (an intermediate the system
    // trusts on its own).
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex mu_;
  bool defaults_read_ = false;
  std::string file_;
  std::string dir_;
  StoreRef store_;
  std::chrono::steady_clock::time_point built_{};
};

SharedRoots& shared_roots() {
  // Never destroyed: a request still running on another thread as the process ends must not find it gone.
  static SharedRoots* roots = new SharedRoots;
  return *roots;
}

}  // namespace

X509_STORE* shared_root_store() {
  return shared_roots().take().release();
}

Result<void> prepare_client_context(SSL_CTX* ctx) {
  if (X509_STORE* roots = shared_root_store()) {
    SSL_CTX_set1_cert_store(ctx, roots);  // takes a reference of its own
    X509_STORE_free(roots);
  } else {
    // OpenSSL's built-in locations as they are: SSL_CERT_FILE and SSL_CERT_DIR, which its own default paths obey,
    // would let the environment choose whom the program trusts.
    const char* file = X509_get_default_cert_file();
    const char* dir = X509_get_default_cert_dir();
    if (SSL_CTX_load_verify_locations(ctx, exists(file) ? file : nullptr, exists(dir) ? dir : nullptr) != 1) {
      return fail("TLS set-up failed: the system's root certificates cannot be read");
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("TLS set-up failed: no TLS 1.2");
  return {};
}

Result<SSL_CTX*> shared_client_context() {
  static std::mutex mu;
  static SSL_CTX* current = nullptr;  // never freed while the process runs, like the roots
  X509_STORE* roots = shared_root_store();
  std::lock_guard lock(mu);
  // The context holds a reference to the store it was built with, so a store of the same address is that store.
  if (current == nullptr || roots == nullptr || SSL_CTX_get_cert_store(current) != roots) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      if (roots != nullptr) X509_STORE_free(roots);
      return fail("TLS set-up failed: no TLS context");
    }
    if (auto ready = prepare_client_context(ctx); !ready) {
      SSL_CTX_free(ctx);
      if (roots != nullptr) X509_STORE_free(roots);
      return tl::unexpected(ready.error());
    }
    if (current != nullptr) SSL_CTX_free(current);
    current = ctx;
  }
  if (roots != nullptr) X509_STORE_free(roots);
  SSL_CTX_up_ref(current);
  return current;
}

Result<void> prepare_client_session(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ip = is_ip_literal(host);
  const int checked = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (checked != 1) return fail(fmt::format("TLS set-up failed: cannot check the host {}", host));
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return fail(fmt::format("TLS set-up failed: cannot name the host {}", host));
  }
  // Both clients speak HTTP/1.1 on the connection (the WebSocket's upgrade is an HTTP/1.1 request).
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) != 0) return fail("TLS set-up failed: cannot offer HTTP/1.1");
  return {};
}

std::string tls_failure_text(SSL* ssl, std::string_view detail) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("TLS handshake failed: certificate verify failed ({})", X509_verify_cert_error_string(verify));
  }
  return fmt::format("TLS handshake failed: {}", detail);
}

namespace detail {
void trust_only_for_tests(std::string ca_file) {
  shared_roots().trust_only(std::move(ca_file));
}
}  // namespace detail

}  // namespace kelvaro::http
