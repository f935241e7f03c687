#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(Utf8, CutAtACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view kept;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"\xc3\xa9", 1, ""},
      {"a\xc3\xa9", 2, "a"},
      {"a\xe2\x82\xac", 3, "a"},
      {"a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80"
       "b",
       4, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::cut(c.text, c.max), c.kept) << c.text << " " << c.max;
  }
}

// Every byte that starts no valid sequence becomes one U+FFFD; valid text passes as it is.
TEST(Utf8, PathTextReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/home/j\xc3\xbcrgen/.local", "/home/j\xc3\xbcrgen/.local"},
      {"/data/caf\xC3\xA9/x.jpg", "/data/caf\xC3\xA9/x.jpg"},
      {"/data/\xff"
       "x",
       "/data/\xef\xbf\xbdx"},
      {"/data/\xFF/x.jpg", "/data/\xEF\xBF\xBD/x.jpg"},
      {"/data/\xC3", "/data/\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::path_text(c.path), c.text) << c.path;
}

}  // namespace
}  // namespace kelvaro
