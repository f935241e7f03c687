#include "platform/updater/updater.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "http_recorder.hpp"
#include "minisign_signer.hpp"
#include "platform/base/crypto.hpp"
#include "test_support.hpp"

using namespace kelvaro;
using namespace kelvaro::updater;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

using Signer = test::MinisignSigner;

}  // namespace

TEST(UpdaterVersions, SemanticOrder) {
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.0.33", "1.0.33", 0},
      {"1.0.34", "1.0.33", 1},
      {"1.0.9", "1.0.33", -1},
      {"2.0.0", "1.99.99", 1},
      {"v1.0.34", "1.0.34", 0},
      {"1.1.0-beta", "1.1.0", -1},
      {"1.1.0-beta.2", "1.1.0-beta.10", -1},
      {"1.1.0-alpha", "1.1.0-beta", -1},
      {"1.1.0-1", "1.1.0-alpha", -1},
      {"1.0.34+build.7", "1.0.34", 0},
  };
  for (const auto& [a, b, expected] : cases) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_EQ(compare_versions(*va, *vb), expected) << a << " vs " << b;
  }
  for (const char* bad : {"", "1", "1.0", "1.0.x", "1.0.33-", "1..3", "a.b.c"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdaterSignature, VerifiesRealMinisignSignaturesAndRefusesEverythingElse) {
  test::TempDir tmp;
  Signer signer(tmp / "a");
  Signer other(tmp / "b");
  auto key = parse_public_key(signer.pub_file());
  ASSERT_TRUE(key) << key.error().message;
  auto from_setting = parse_public_key_base64(signer.pub_base64());
  ASSERT_TRUE(from_setting);
  EXPECT_EQ(from_setting->key, key->key);

  const std::string data = "package bytes\x01\x02";
  const std::string sig = signer.sign(data);
  auto ok = verify(*key, data, sig);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE(ok->find("file:payload"), std::string::npos);

  EXPECT_FALSE(verify(*key, data + "x", sig));                           // tampered package
  EXPECT_FALSE(verify(*parse_public_key(other.pub_file()), data, sig));  // wrong key
  std::string forged_comment = sig;
  // ("untrusted comment: " contains the same words, so look for the line start.)
  forged_comment.insert(forged_comment.find("\ntrusted comment: ") + 18, "X");
  EXPECT_FALSE(verify(*key, data, forged_comment));  // trusted comment changed
  EXPECT_FALSE(verify(*key, data, "garbage"));
  EXPECT_FALSE(parse_public_key("RWQnotakey"));
}

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::HttpRecorder server;
  Signer signer{tmp / "keys"};
  fs::path target = tmp / "Kelvaro";

  void SetUp() override { write_file(target, "old program"); }

  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::string& size_member = {}) {
    const std::string feed = std::string(R"({"version":")") + version +
                             R"(","notes":"fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                             current_platform_key() + R"(":{"url":")" + server.base_url() + R"(/pkg","signature":")" +
                             crypto::base64_encode(signature) + "\"" + size_member + "}}}";
    server.set_route("/latest.json", 200, feed);
    server.set_route("/pkg", 200, package, "application/octet-stream");
  }

  Result<Updater> make(std::string pubkey = {}) {
    UpdaterConfig config{{server.base_url() + "/latest.json"}, pubkey.empty() ? signer.pub_base64() : pubkey};
    return Updater::build(config, "1.0.33", target);
  }
};

TEST_F(UpdaterEndToEnd, GoodSignatureInstallsWithProgress) {
  const std::string package(200000, 'N');
  publish("1.0.34", package, signer.sign(package));
  auto u = make();
  ASSERT_TRUE(u) << u.error().message;
  auto release = u->check();
  ASSERT_TRUE(release) << release.error().message;
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->version, "1.0.34");
  std::uint64_t last = 0, total = 0;
  bool finished = false;
  auto installed = u->download_and_install(
      **release,
      [&](std::uint64_t d, std::uint64_t t) {
        EXPECT_GE(d, last);
        last = d;
        total = t;
      },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(finished);
  EXPECT_EQ(last, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(read_file(target), package);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdaterEndToEnd, TamperedPackageWrongKeyOrBadStatusChangeNothing) {
  const std::string package = "new program";
  publish("1.0.34", package + " with a trojan", signer.sign(package));
  auto u = make();
  ASSERT_TRUE(u);
  auto release = u->check();
  ASSERT_TRUE(release && release->has_value());
  auto r = u->download_and_install(**release, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signature verification failed");
  EXPECT_EQ(read_file(target), "old program");

  Signer stranger(tmp / "stranger");
  publish("1.0.34", package, stranger.sign(package));
  release = u->check();
  ASSERT_TRUE(release && release->has_value());
  EXPECT_FALSE(u->download_and_install(**release, {}, {}));
  EXPECT_EQ(read_file(target), "old program");

  publish("1.0.34", package, signer.sign(package));
  server.set_route("/pkg", 500, "oops", "text/plain");
  release = u->check();
  r = u->download_and_install(**release, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Download request failed with status: 500 Internal Server Error");
  EXPECT_EQ(read_file(target), "old program");
  // Only the target itself is left in its directory: no temporary file survives a refusal.
  for (auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find(".Kelvaro.update"), std::string::npos);
}

// A package longer than the feed says is refused as it arrives; nothing of it is installed.
TEST_F(UpdaterEndToEnd, PackageBeyondTheStatedSizeIsRefused) {
  const std::string package(300'000, 'N');
  auto u = make();
  ASSERT_TRUE(u);
  for (const auto& [size_member, ok] :
       {std::pair{std::string(",\"size\":300000"), true}, std::pair{std::string(",\"size\":299999"), false},
        std::pair{std::string(",\"size\":1000"), false}}) {
    publish("1.0.34", package, signer.sign(package), size_member);
    auto release = u->check();
    ASSERT_TRUE(release && release->has_value()) << size_member;
    auto r = u->download_and_install(**release, {}, {});
    EXPECT_EQ(bool(r), ok) << size_member;
    if (!ok) {
      EXPECT_EQ(r.error().message,
                "the update package is larger than " + std::to_string((*release)->size_limit) + " bytes");
      EXPECT_EQ(read_file(target), "old program");
    } else {
      EXPECT_EQ(read_file(target), package);
      write_file(target, "old program");
    }
  }
  // Without a stated size, the ceiling holds; a stated size beyond it makes the feed unreadable.
  publish("1.0.34", package, signer.sign(package));
  auto release = u->check();
  ASSERT_TRUE(release && release->has_value());
  EXPECT_EQ((*release)->size_limit, kMaxPackageBytes);
  publish("1.0.34", package, signer.sign(package), ",\"size\":" + std::to_string(kMaxPackageBytes + 1));
  EXPECT_FALSE(u->check());
}

TEST(UpdaterFeed, KeysGivenTwiceMakeItUnreadable) {
  const std::string platforms = R"("platforms":{"linux-x86_64":{"url":"https://u/p","signature":"c2ln"}})";
  ASSERT_TRUE(parse_feed(R"({"version":"1.0.34","notes":"a",)" + platforms + "}", "linux-x86_64"));
  for (const char* key : {"notes", "pub_date"}) {
    const std::string twice =
        std::string(R"({"version":"1.0.34",")") + key + R"(":"a",")" + key + R"(":"b",)" + platforms + "}";
    auto r = parse_feed(twice, "linux-x86_64");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, std::string("could not read the update feed: duplicate key `") + key + "`");
  }
}

TEST_F(UpdaterEndToEnd, SameOrOlderVersionIsNoUpdateAndMissingConfigurationIsAnError) {
  publish("1.0.33", "x", signer.sign("x"));
  auto u = make();
  ASSERT_TRUE(u);
  auto release = u->check();
  ASSERT_TRUE(release);
  EXPECT_FALSE(release->has_value());

  auto none = Updater::build({}, "1.0.33", target);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "updates are not configured for this build");
  auto insecure = Updater::build({{"http://updates.example.org/latest.json"}, signer.pub_base64()}, "1.0.33", target);
  EXPECT_FALSE(insecure);
}

// A feed cut short is read as what it is, a broken transfer, not as JSON that does not parse.
TEST_F(UpdaterEndToEnd, AFeedCutShortNamesTheTransportReason) {
  auto u = make();
  ASSERT_TRUE(u);
  server.set_route_cut("/latest.json", 200, R"({"version":"1.0.34","notes":"fi)", 100);
  auto release = u->check();
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message, "could not read the update feed: connection closed before the whole body");
}
