#include "platform/http/bundle_lookup.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "test_ca.hpp"
#include "test_support.hpp"

namespace kelvaro::http {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
  return p;
}

X509* load_cert(const std::filesystem::path& p) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(p.c_str(), "r"), BIO_free);
  return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// The verification's error (X509_V_OK when the leaf is trusted), as a connection's TLS check would judge it.
int verify(X509_STORE* store, const std::filesystem::path& leaf_file) {
  X509* leaf = load_cert(leaf_file);
  EXPECT_NE(leaf, nullptr);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  const int ok = X509_verify_cert(ctx);
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  return error;
}

int held(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// A bundle of three authorities, two of them under one name (a renewed root beside the old one), with text between
// the certificates as the system's bundle has. A leaf is trusted exactly when its issuer is in the bundle, and the
// store then holds only the certificates of that issuer's name.
TEST(BundleLookup, TrustsWhatTheBundleHoldsAndKeepsOnlyWhatWasAskedFor) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "renewed");
  std::filesystem::create_directories(dir.path() / "outside");
  const auto first = test::make_test_ca(dir.path(), "first");
  const auto second = test::make_test_ca(dir.path(), "second");
  const auto renewed = test::make_test_ca(dir.path() / "renewed", "second");
  const auto outside = test::make_test_ca(dir.path() / "outside", "outside");
  const auto bundle =
      write_file(dir.path() / "bundle.crt", "# the system's roots\n" + read_file(first.cert) + "\n# second\n" +
                                                read_file(second.cert) + read_file(renewed.cert));
  struct Case {
    const char* name;
    const test::CertFiles* issuer;
    int error;
    int held_after;
  };
  const std::vector<Case> cases = {
      {"first", &first, X509_V_OK, 1},
      {"second", &second, X509_V_OK, 2},
      {"renewed second", &renewed, X509_V_OK, 2},
      {"outside", &outside, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
  };
  for (const auto& c : cases) {
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(add_bundle_lookup(store.get(), bundle.string())) << c.name;
    EXPECT_EQ(held(store.get()), 0) << c.name << ": nothing is read into the store up front";
    const auto leaf = test::issue_server_cert(*c.issuer, dir.path(), std::string("leaf-") + c.name, "IP:127.0.0.1");
    EXPECT_EQ(verify(store.get(), leaf.cert), c.error) << c.name;
    EXPECT_EQ(held(store.get()), c.held_after) << c.name;
    // Asked again, the store answers from what it holds, the same way.
    EXPECT_EQ(verify(store.get(), leaf.cert), c.error) << c.name;
    EXPECT_EQ(held(store.get()), c.held_after) << c.name;
  }
}

// As the program makes its store: the bundle first, then the system's directory of roots, named by subject hash. A
// root the bundle lacks is still found in the directory.
TEST(BundleLookup, TheDirectoryStillAnswersWhatTheBundleLacks) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "roots");
  const auto in_bundle = test::make_test_ca(dir.path(), "in bundle");
  const auto in_directory = test::make_test_ca(dir.path(), "in directory");
  const auto neither = test::make_test_ca(dir.path(), "neither");
  const auto bundle = write_file(dir.path() / "bundle.crt", read_file(in_bundle.cert));
  X509* root = load_cert(in_directory.cert);
  ASSERT_NE(root, nullptr);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(root));
  X509_free(root);
  std::filesystem::copy_file(in_directory.cert, dir.path() / "roots" / hashed);

  StorePtr store(X509_STORE_new(), X509_STORE_free);
  ASSERT_TRUE(add_bundle_lookup(store.get(), bundle.string()));
  ASSERT_EQ(X509_STORE_load_path(store.get(), (dir.path() / "roots").c_str()), 1);
  const auto issued = [&](const test::CertFiles& ca, const char* name) {
    return test::issue_server_cert(ca, dir.path(), name, "IP:127.0.0.1").cert;
  };
  EXPECT_EQ(verify(store.get(), issued(in_bundle, "a")), X509_V_OK);
  EXPECT_EQ(verify(store.get(), issued(in_directory, "b")), X509_V_OK);
  EXPECT_EQ(verify(store.get(), issued(neither, "c")), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(held(store.get()), 2);
}

TEST(BundleLookup, RefusesBundlesItCannotRead) {
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir.path(), "ca");
  const std::string pem = read_file(ca.cert);
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"missing", (dir.path() / "missing.crt").string()},
      {"no certificate", write_file(dir.path() / "empty.crt", "# nothing here\n").string()},
      {"a certificate cut short",
       write_file(dir.path() / "cut.crt", pem + pem.substr(0, pem.size() / 2) + "\n-----END CERTIFICATE-----\n")
           .string()},
  };
  for (const auto& c : cases) {
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    EXPECT_FALSE(add_bundle_lookup(store.get(), c.path)) << c.name;
  }
}

}  // namespace
}  // namespace kelvaro::http
