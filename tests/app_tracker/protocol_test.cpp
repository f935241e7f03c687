#include "app_tracker/helper_protocol.hpp"

#include <gtest/gtest.h>

#include "app_tracker/active_window.hpp"

namespace kelvaro::app_tracker {
namespace {

TEST(HelperProtocol, WrittenLines) {
  EXPECT_EQ(sample_request_line(), "{\"v\":1,\"request\":\"sample\"}\n");
  EXPECT_EQ(sample_request_line().size(), 27u);

  HelperResponse os_error;
  os_error.error = "os";
  EXPECT_EQ(to_line(os_error), "{\"v\":1,\"error\":\"os\"}\n");
  EXPECT_EQ(to_line(os_error).size(), 21u);

  HelperResponse window;
  window.window = HelperWindow{"Firefox", "Tab \"one\"\t\u00e9"};
  EXPECT_EQ(to_line(window), "{\"v\":1,\"window\":{\"app\":\"Firefox\",\"title\":\"Tab \\\"one\\\"\\t\u00e9\"}}\n");
}

TEST(HelperProtocol, ResponsesRoundTrip) {
  HelperResponse r;
  r.window = HelperWindow{"a", "b"};
  r.url = "https://example.com";
  auto back = parse_response(to_line(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

struct ResponseCase {
  const char* line;
  bool readable;
  bool window;
  bool error;
};

TEST(HelperProtocol, ReadingResponses) {
  const ResponseCase cases[] = {
      {"{\"v\":1,\"window\":{\"app\":\"a\",\"title\":\"t\"}}", true, true, false},
      {"  {\"v\":1,\"error\":\"os\"}\r", true, false, true},  // white space around
      {"{\"v\":1,\"window\":{\"app\":\"a\",\"title\":\"t\",\"x\":1},\"extra\":[1]}", true, true,
       false},                                                                        // unknown keys
      {"{\"v\":1,\"window\":null,\"error\":null,\"url\":null}", true, false, false},  // null = absent
      {"{\"v\":2,\"window\":{\"app\":\"a\",\"title\":\"t\"}}", true, true, false},    // read; caller refuses v 2
      {"{\"window\":{\"app\":\"a\",\"title\":\"t\"}}", false, false, false},          // v missing
      {"{\"v\":1,\"v\":1,\"error\":\"os\"}", false, false, false},                    // key twice
      {"{\"v\":-1,\"error\":\"os\"}", false, false, false},
      {"{\"v\":\"1\",\"error\":\"os\"}", false, false, false},
      {"{\"v\":1,\"window\":{\"app\":\"a\"}}", false, false, false},  // title missing
      {"{\"v\":1,\"window\":\"a\"}", false, false, false},
      {"{\"v\":1,\"error\":5}", false, false, false},
      {"[1]", false, false, false},
      {"", false, false, false},
      {"garbage", false, false, false},
      {"{\"v\":1,\"error\":\"os\"} trailing", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.line);
    ASSERT_EQ(r.has_value(), c.readable) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->window.has_value(), c.window) << c.line;
    EXPECT_EQ(r->error.has_value(), c.error) << c.line;
  }
}

TEST(HelperProtocol, ReadingRequests) {
  auto good = parse_request(" \t{\"request\":\"sample\",\"v\":1,\"more\":true} ");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, HelperRequest{});
  for (const char* bad : {"{\"v\":1}", "{\"request\":\"sample\"}", "{\"v\":1,\"request\":2}",
                          "{\"v\":1,\"request\":\"sample\",\"v\":1}", "", "{\"v\":1.5,\"request\":\"sample\"}"}) {
    EXPECT_FALSE(parse_request(bad)) << bad;
  }
}

TEST(WindowTexts, TheLongestAnswerFitsTheLineTheMainProgramReads) {
  // Control characters are the worst case: each becomes a six-byte escape.
  const auto window = bounded({std::string(70'000, '\x01'), std::string(70'000, '\x1f')});
  EXPECT_EQ(window.app_name.size(), kMaxAppNameBytes);
  EXPECT_EQ(window.title.size(), kMaxWindowTitleBytes);
  HelperResponse answer;
  answer.window = HelperWindow{window.app_name, window.title};
  const std::string line = to_line(answer);
  EXPECT_LE(line.size() - 1, kMaxHelperLine);
  auto back = parse_response(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, answer);
}

}  // namespace
}  // namespace kelvaro::app_tracker
