// The realtime socket's texts: the URL it derives, the CONNECT frame it sends and how it reads received frames.
#include <gtest/gtest.h>

#include "realtime/protocol.hpp"

namespace kelvaro::realtime {
namespace {

constexpr std::string_view kFallback = "wss://api.kelvaro.test/socket.io/?EIO=4&transport=websocket";

TEST(SocketUrl, DerivedFromTheApiRootOrTheFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.kelvaro.test/api/v1", std::string(kFallback)},
      {"http://127.0.0.1:8080/api/v1", "ws://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
      {"https://api.kelvaro.test:8443/api/v1?x=1&y=2",
       "wss://api.kelvaro.test:8443/socket.io/?EIO=4&transport=websocket"},
      {"HTTPS://api.kelvaro.test:443/api/v1", std::string(kFallback)},
      {"http://[::1]:80/api/v1", "ws://[::1]/socket.io/?EIO=4&transport=websocket"},
      {"ftp://files.test/api", "ftp://files.test/socket.io/?EIO=4&transport=websocket"},
      {"not a url", std::string(kFallback)},
      {"", std::string(kFallback)},
      {"https:///api/v1", std::string(kFallback)},
      {"1https://host/api", std::string(kFallback)},
  };
  for (const auto& [root, url] : cases) EXPECT_EQ(socket_url(root, kFallback), url) << root;
  EXPECT_EQ(fallback_socket_url("api.kelvaro.test"), kFallback);
}

TEST(ConnectFrame, CarriesTheTokenAsOneJsonString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"at_123", R"(40/realtime,{"token":"at_123"})"},
      {"", R"(40/realtime,{"token":""})"},
      {"a\"b\\c", R"(40/realtime,{"token":"a\"b\\c"})"},
      {"line\nfeed\x01", R"(40/realtime,{"token":"line\nfeed\u0001"})"},
  };
  for (const auto& [token, frame] : cases) EXPECT_EQ(connect_frame(token), frame);
}

TEST(Classify, EachFrameFormAndItsMeaning) {
  using K = Frame::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string name = {};
    std::string data = "null";
  };
  const std::vector<Case> cases = {
      {"2", K::Ping},
      {"41/realtime,", K::NamespaceDisconnect},
      {"41/realtime", K::NamespaceDisconnect},
      {"41/realtime,{\"x\":1}", K::Unhandled},
      {"41", K::Unhandled},
      {"44", K::NamespaceError},
      {"44/realtime,{\"message\":\"no\"}", K::NamespaceError},
      {"42/realtime,[\"organization.settings.updated\",{\"a\":1}]", K::Event, "organization.settings.updated",
       "{\"a\":1}"},
      {"2/realtime,[\"organization.settings.updated\",{\"a\":1}]", K::Event, "organization.settings.updated",
       "{\"a\":1}"},
      {"42[\"organization.settings.updated\",{\"a\":1},\"more\"]", K::Event, "organization.settings.updated",
       "{\"a\":1}"},
      {"2[\"only-a-name\"]", K::Event, "only-a-name"},
      {"42[7,\"x\"]", K::Event, "", "\"x\""},
      {"42[]", K::Event},
      {"42/realtime,{\"not\":\"an array\"}", K::NotArray},
      {"42\"just text\"", K::NotArray},
      {"42[broken", K::NotArray},
      {"42/other,[\"organization.settings.updated\"]", K::Unhandled},
      {"22", K::Unhandled},
      {"3", K::Unhandled},
      {"40/realtime,{\"sid\":\"s\"}", K::Unhandled},
      {"1", K::Unhandled},
      {"6", K::Unhandled},
      {"4", K::Unhandled},
      {"", K::Unhandled},
  };
  for (const auto& c : cases) {
    const Frame f = classify(c.text);
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.name, c.name) << c.text;
    EXPECT_EQ(f.data.dump(), c.data) << c.text;
  }
}

// Frames built to break the reader: nesting 10^5 deep (copying such a value would exhaust the stack) and keys given
// twice, which are refused as everywhere else.
TEST(Classify, HostileEventData) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_object = [] {
    std::string t;
    for (int i = 0; i < 100'000; ++i) t += "{\"a\":";
    return t + "1" + std::string(100'000, '}');
  }();
  for (const std::string& text : {"42/realtime,[\"organization.settings.updated\"," + deep + "]",
                                  "42[\"member.settings.updated\"," + deep_object + "]", "42" + deep}) {
    const Frame f = classify(text);
    EXPECT_EQ(f.kind, Frame::Kind::NotArray) << text.substr(0, 40);
    EXPECT_TRUE(f.data.is_null());
  }
  const std::string within = std::string(120, '[') + std::string(120, ']');
  EXPECT_EQ(classify("42[\"e\"," + within + "]").data.dump(), within);

  const Frame twice = classify(R"(42["member.settings.updated",{"userId":"u-1","userId":"u-2"}])");
  ASSERT_EQ(twice.kind, Frame::Kind::Event);
  EXPECT_TRUE(json::is_duplicate(twice.data["userId"]));
}

}  // namespace
}  // namespace kelvaro::realtime
