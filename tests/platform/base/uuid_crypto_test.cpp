#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/base/crypto.hpp"
#include "platform/base/uuid.hpp"
#include "test_support.hpp"

namespace uuid = kelvaro::uuid;
namespace crypto = kelvaro::crypto;

TEST(Uuid, NewV4IsLowerCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto u = uuid::new_v4();
    ASSERT_TRUE(uuid::is_hyphenated(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F') << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The hyphenated check is the one for the ids this program writes; a server's ids may come in any standard form.
TEST(Uuid, TheTwoChecksOfTheTextForms) {
  const struct {
    const char* text;
    bool hyphenated;
    bool any_form;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true, true},
      {"123E4567-E89B-12D3-A456-426614174000", true, true},
      {"123e4567e89b12d3a456426614174000", false, true},
      {"{123e4567-e89b-12d3-a456-426614174000}", false, true},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", false, true},
      {"URN:UUID:123E4567-E89B-12D3-A456-426614174000", false, true},
      {"123e4567-e89b-12d3-a456-42661417400", false, false},
      {"123e4567-e89b-12d3-a456-4266141740000", false, false},
      {"123e4567-e89b-12d3-a456_426614174000", false, false},
      {"g23e4567-e89b-12d3-a456-426614174000", false, false},
      {"123e4567e89b12d3a45642661417400g", false, false},
      {"{123e4567e89b12d3a456426614174000}", false, false},
      {"{123e4567-e89b-12d3-a456-426614174000", false, false},
      {"urn:uuid:123e4567e89b12d3a456426614174000", false, false},
      {"uuid:123e4567-e89b-12d3-a456-426614174000", false, false},
      {" 123e4567-e89b-12d3-a456-426614174000", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uuid::is_hyphenated(c.text), c.hyphenated) << c.text;
    EXPECT_EQ(uuid::is_any_text_form(c.text), c.any_form) << c.text;
  }
}

TEST(Crypto, Sha256OfBytesAndFiles) {
  const struct {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(100'000, 'a'), "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee"},
  };
  kelvaro::test::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.data), c.hex);
    const auto file = dir / "f.bin";
    std::ofstream(file, std::ios::binary) << c.data;
    EXPECT_EQ(crypto::sha256_file_hex(file).value(), c.hex);
  }
  const auto missing = crypto::sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing"), std::string::npos);
}

TEST(Crypto, Base64RoundTripsAndRefusesBadText) {
  const struct {
    std::string data, text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.data), c.text);
    const auto back = crypto::base64_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.data);
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v\n", "Zm 9", "Zg=a", "Zm9*"}) {
    EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
  }
}
