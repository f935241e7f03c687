#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "context/assets.hpp"

namespace kelvaro::context {
namespace {

// A small table whose files are named so that each serving rule has its own hit.
class Table {
 public:
  Table(std::initializer_list<std::pair<std::string, std::string>> files) {
    std::vector<AssetEntry> entries;
    for (const auto& [key, content] : files) {
      keys_.push_back(key);
      auto& packed = packed_.emplace_back(BrotliEncoderMaxCompressedSize(content.size()) + 16);
      std::size_t size = packed.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                                        reinterpret_cast<const std::uint8_t*>(content.data()), &size, packed.data()));
      packed.resize(size);
      entries.push_back({keys_.back(), packed, content.size()});
    }
    table_ = AssetTable(std::move(entries));
  }
  const AssetTable& operator*() const { return table_; }
  const AssetTable* operator->() const { return &table_; }

 private:
  std::deque<std::string> keys_;
  std::deque<std::vector<std::uint8_t>> packed_;
  AssetTable table_;
};

std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

const Table& site() {
  static const Table t{{"/index.html", "INDEX"},     {"/assets/app.css", "CSS"}, {"/guide.html", "GUIDE"},
                       {"/docs/index.html", "DOCS"}, {"/Readme.txt", "README"},  {"/\xC3\xA4.txt", "UMLAUT"},
                       {"/a b.json", "SPACED"},      {"/logo.svg", "SVG"}};
  return t;
}

struct ServeCase {
  const char* path;
  const char* body;
  const char* mime;
};

void PrintTo(const ServeCase& c, std::ostream* os) {
  *os << '"' << c.path << '"';
}

class Serving : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serving, AnswersWithTheRightFile) {
  auto asset = site()->lookup(GetParam().path);
  ASSERT_TRUE(asset) << GetParam().path;
  EXPECT_EQ(text(asset->bytes), GetParam().body) << GetParam().path;
  EXPECT_EQ(asset->mime_type, GetParam().mime) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    FallbackRules, Serving,
    ::testing::Values(
        ServeCase{"/", "INDEX", "text/html"}, ServeCase{"", "INDEX", "text/html"},
        ServeCase{"/index.html", "INDEX", "text/html"}, ServeCase{"index.html", "INDEX", "text/html"},
        // one trailing "/" is dropped, and only one
        ServeCase{"/index.html/", "INDEX", "text/html"}, ServeCase{"/docs/", "DOCS", "text/html"},
        ServeCase{"/guide//", "INDEX", "text/html"},
        // percent-decoding happens before the lookup, also of "/"
        ServeCase{"/assets/app.css", "CSS", "text/css"}, ServeCase{"/assets%2Fapp.css", "CSS", "text/css"},
        ServeCase{"%2Fassets%2fapp.css", "CSS", "text/css"}, ServeCase{"/a%20b.json", "SPACED", "application/json"},
        ServeCase{"/%C3%A4.txt", "UMLAUT", "text/plain"},
        // bytes that are no UTF-8 become U+FFFD and so name nothing
        ServeCase{"/%E4.txt", "INDEX", "text/html"}, ServeCase{"/%zz", "INDEX", "text/html"},
        // the trailing "/" is dropped before decoding, so an encoded one stays
        ServeCase{"/docs%2F", "INDEX", "text/html"},
        // the name, then ".html", then "/index.html", then the index
        ServeCase{"/guide", "GUIDE", "text/html"}, ServeCase{"/docs", "DOCS", "text/html"},
        ServeCase{"/about", "INDEX", "text/html"}, ServeCase{"/about?version=1.0.33", "INDEX", "text/html"},
        ServeCase{"/privacy#top", "INDEX", "text/html"}, ServeCase{"/logo.svg", "SVG", "image/svg+xml"},
        // keys are exact, byte for byte
        ServeCase{"/Readme.txt", "README", "text/plain"}, ServeCase{"/readme.txt", "INDEX", "text/html"},
        ServeCase{"/INDEX.HTML", "INDEX", "text/html"}, ServeCase{"/guide.HTML", "INDEX", "text/html"}));

TEST(AssetTable, ServesTheShellThroughItsInterface) {
  const shell::AssetProvider& provider = *site();
  EXPECT_EQ(text(provider.serve("/guide")->bytes), "GUIDE");
  EXPECT_EQ(provider.serve("/nothing")->mime_type, "text/html");
}

TEST(AssetTable, GetIsExactAndFreshEachCall) {
  EXPECT_EQ(text(*site()->get("index.html")), "INDEX");
  EXPECT_EQ(text(*site()->get("/index.html")), "INDEX");
  EXPECT_FALSE(site()->get("/Index.html"));
  EXPECT_FALSE(site()->get("/guide"));  // get has no fallbacks
  auto a = site()->get("/assets/app.css");
  auto b = site()->get("/assets/app.css");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
}

TEST(AssetTable, DamagedStreamYieldsNothing) {
  static const std::uint8_t junk[] = {0xff, 0x00, 0x12, 0x34};
  static const std::string_view key = "/index.html";
  AssetTable t({AssetEntry{key, junk, 10}});
  EXPECT_FALSE(t.get("/index.html"));
  EXPECT_FALSE(t.lookup("/"));
}

TEST(AssetTable, RecordedSizeMustMatch) {
  Table good{{"/index.html", "INDEX"}};
  auto entry = good->entries().front();
  entry.size = 3;  // shorter than the stream's content
  EXPECT_FALSE(AssetTable({entry}).get("/index.html"));
  entry.size = 9;  // longer
  EXPECT_FALSE(AssetTable({entry}).get("/index.html"));
}

TEST(AssetTable, WithoutAnIndexUnknownPathsGetNothing) {
  Table t{{"/a.css", "A"}};
  EXPECT_FALSE(t->lookup("/"));
  EXPECT_EQ(text(t->lookup("/a.css")->bytes), "A");
}

TEST(PercentDecode, LossyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41%62c", "Abc"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%C3%A4", "\xC3\xA4"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},                             // a cut sequence is one replacement
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

TEST(MimeType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-x.js", "text/javascript"},
      {"/assets/index-x.css", "text/css"},
      {"/licenses.json", "application/json"},
      {"/playstore.png", "image/png"},
      {"/kelvaro.svg", "image/svg+xml"},
      {"/LOGO.PNG", "image/png"},
      {"/a.dir/noext", "application/octet-stream"},
      {"/file.bin", "application/octet-stream"},
  };
  for (const auto& [key, mime] : cases) EXPECT_EQ(mime_type(key), mime) << key;
}

// The page set the build embedded.
TEST(EmbeddedPageSet, ServesTheBuiltPages) {
  const AssetTable t = AssetTable::embedded();
  auto root = t.lookup("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mime_type, "text/html");
  const std::string html = text(root->bytes);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  std::string script, style;
  for (const auto& e : t.entries()) {
    if (e.key.starts_with("/assets/") && e.key.ends_with(".js")) script = e.key;
    if (e.key.starts_with("/assets/") && e.key.ends_with(".css")) style = e.key;
  }
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  // index.html names the script and the stylesheet by their keys
  EXPECT_NE(html.find("src=\"" + script + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"" + style + "\""), std::string::npos);
  for (const char* key : {"/playstore.png", "/licenses.json", "/kelvaro.svg"}) EXPECT_TRUE(t.get(key)) << key;

  std::string encoded = style;
  for (std::size_t p; (p = encoded.find('/')) != std::string::npos;) encoded.replace(p, 1, "%2F");
  auto css = t.lookup(encoded);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->mime_type, "text/css");
  EXPECT_EQ(css->bytes, *t.get(style));

  for (const char* route :
       {"/privacy", "/idle?idle_secs=300&reason=PROMPT", "/notes?project_id=p1", "/about?version=1.0.33",
        "/check-updates", "/report-error", "/preferences?os=linux", "/index.html/"})
    EXPECT_EQ(t.lookup(route)->bytes, root->bytes) << route;

  const auto png = *t.get("/playstore.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
}

}  // namespace
}  // namespace kelvaro::context
