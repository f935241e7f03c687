#include "platform/http/bundle_lookup.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace kelvaro::http {
namespace {

struct Bundle {
  std::string file;
  std::vector<unsigned long> subjects;  // the hashes of the certificates' subjects, sorted
};

unsigned long subject_hash(const X509_NAME* name, bool& ok) {
  int done = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &done);
  ok = done == 1;
  return hash;
}

// Calls `each` with every certificate of the file in turn (each freed after its call). False when the file cannot
// be opened, a certificate in it does not parse, or it holds none; blocks of other kinds are passed over, as
// OpenSSL's own loader passes them.
template <class F>
bool for_each_certificate(const std::string& file, F&& each) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  int count = 0;
  while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
    ++count;
    each(cert);
    X509_free(cert);
  }
  // The end of the file shows as "no start line"; anything else is a certificate that did not parse.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return at_end && count > 0;
}

int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* bundle = static_cast<const Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || bundle == nullptr || store == nullptr) return 0;
  bool ok = false;
  const unsigned long hash = subject_hash(name, ok);
  if (!ok || !std::binary_search(bundle->subjects.begin(), bundle->subjects.end(), hash)) return 0;
  bool added = false;
  (void)for_each_certificate(bundle->file, [&](X509* cert) {
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) added = true;
  });
  ERR_clear_error();
  if (!added) return 0;
  // Handed out as OpenSSL's own directory lookup hands out what it finds: the object the store now holds (another
  // thread may have added the same certificate first), borrowed; the caller takes its own reference to it.
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  const bool set = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (!set) return 0;
  X509_free(cert);  // the reference set1 took: the store's keeps it alive
  return 1;
}

void free_bundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* bundle_method() {
  // One method for the life of the process; every store's lookup carries its own file.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("kelvaro CA bundle by subject");
    if (m == nullptr) return m;
    X509_LOOKUP_meth_set_get_by_subject(m, get_by_subject);
    X509_LOOKUP_meth_set_free(m, free_bundle);
    return m;
  }();
  return method;
}

}  // namespace

bool add_bundle_lookup(X509_STORE* store, const std::string& file) {
  auto bundle = std::make_unique<Bundle>();
  bundle->file = file;
  bool hashed = true;
  const bool read = for_each_certificate(file, [&](X509* cert) {
    bool ok = false;
    bundle->subjects.push_back(subject_hash(X509_get_subject_name(cert), ok));
    hashed = hashed && ok;
  });
  if (!read || !hashed) return false;
  std::sort(bundle->subjects.begin(), bundle->subjects.end());
  bundle->subjects.erase(std::unique(bundle->subjects.begin(), bundle->subjects.end()), bundle->subjects.end());
  bundle->subjects.shrink_to_fit();

  X509_LOOKUP_METHOD* method = bundle_method();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return false;  // one bundle per store
  X509_LOOKUP_set_method_data(lookup, bundle.release());
  return true;
}

}  // namespace kelvaro::http
