#include "platform/http/desktop_proxy.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_proxy.hpp"
#include "fake_desktop_proxies.hpp"
#include "peer_server.hpp"
#include "platform/http/client.hpp"
#include "platform/http/roots.hpp"
#include "platform/http/url.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace kelvaro::http {
namespace {

using test::ConnectProxy;
using test::FakeDesktopProxies;
using test::PeerServer;
using test::ScopedDesktopProxies;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using EnvValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

EnvValues proxy_env(const EnvValues& values) {
  EnvValues all;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    all.emplace_back(name, std::nullopt);
  }
  all.insert(all.end(), values.begin(), values.end());
  return all;
}

// The environment comes first; where it names no proxy (and NO_PROXY does not name the host) the desktop is asked,
// for the server's origin alone, and its first proxy is the setting.
TEST(DesktopProxies, AskedWhereTheEnvironmentNamesNoProxy) {
  struct Case {
    const char* name;
    EnvValues env;
    std::vector<std::string> desktop;  // empty: the desktop fails
    const char* setting;               // nullptr: the lookup fails
    bool asked;
  };
  const std::vector<Case> cases = {
      {"direct", {}, {"direct://"}, "", true},
      {"an http proxy", {}, {"http://proxy.example:3128", "direct://"}, "http://proxy.example:3128", true},
      {"a socks proxy, refused where it is parsed",
       {},
       {"socks5://proxy.example:1080"},
       "socks5://proxy.example:1080",
       true},
      {"the environment's proxy first", {{"HTTPS_PROXY", "a:1"}}, {"http://proxy.example:3128"}, "a:1", false},
      {"NO_PROXY naming the host", {{"NO_PROXY", ".example.com"}}, {"http://proxy.example:3128"}, "", false},
      {"a variable for other URLs only",
       {{"http_proxy", "e:1"}},
       {"http://proxy.example:3128"},
       "http://proxy.example:3128",
       true},
      {"the desktop failing", {}, {}, nullptr, true},
  };
  const auto url = parse_http_url("https://api.example.com:8443/api/v1/heartbeat?token=secret");
  ASSERT_TRUE(url);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env(proxy_env(c.env));
    auto fake = std::make_shared<FakeDesktopProxies>(c.desktop);
    if (c.desktop.empty()) fake->fail_with("no settings backend");
    ScopedDesktopProxies installed(fake);
    auto setting = proxy_setting(*url);
    if (c.setting == nullptr) {
      ASSERT_FALSE(setting);
      EXPECT_EQ(setting.error().message, "the desktop's proxy settings cannot be read: no settings backend");
    } else {
      ASSERT_TRUE(setting) << setting.error().message;
      EXPECT_EQ(*setting, c.setting);
    }
    if (c.asked) {
      EXPECT_THAT(fake->asked(), ElementsAre("https://api.example.com:8443/"));
    } else {
      EXPECT_THAT(fake->asked(), IsEmpty());
    }
  }
}

// An answer serves the requests to the same origin for a while without asking again; another origin is asked, and
// a new source forgets what the old one said.
TEST(DesktopProxies, AnswersAreKeptPerOrigin) {
  test::ScopedEnv env(proxy_env({}));
  const auto api = parse_http_url("https://api.example.com/api/v1/heartbeat");
  const auto other = parse_http_url("https://updates.example.com/feed");
  ASSERT_TRUE(api && other);
  auto fake = std::make_shared<FakeDesktopProxies>(std::vector<std::string>{"http://proxy.example:3128"});
  {
    ScopedDesktopProxies installed(fake);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy_setting(*api), "http://proxy.example:3128");
    EXPECT_EQ(proxy_setting(*other), "http://proxy.example:3128");
    EXPECT_THAT(fake->asked(), ElementsAre("https://api.example.com/", "https://updates.example.com/"));
  }
  auto next = std::make_shared<FakeDesktopProxies>();
  ScopedDesktopProxies installed(next);
  EXPECT_EQ(proxy_setting(*api), "");
  EXPECT_THAT(next->asked(), ElementsAre("https://api.example.com/"));
}

// A desktop that does not answer fails the lookup at its limit, and the lookups after it are not queued behind it.
TEST(DesktopProxies, ALookupThatHangsIsLeftBehind) {
  test::ScopedEnv env(proxy_env({}));
  const auto url = parse_http_url("https://api.example.com/");
  ASSERT_TRUE(url);
  auto hanging = std::make_shared<FakeDesktopProxies>();
  hanging->hold();
  {
    ScopedDesktopProxies installed(hanging);
    auto setting = desktop_proxy_setting(*url, 50ms);
    ASSERT_FALSE(setting);
    EXPECT_EQ(setting.error().message, "the desktop's proxy settings gave no answer within 50 ms");
    ASSERT_TRUE(test::wait_until([&] { return hanging->asked().size() == 1; }));
    // Still held: it is released only as the scope ends.
    auto fake = std::make_shared<FakeDesktopProxies>(std::vector<std::string>{"http://proxy.example:3128"});
    ScopedDesktopProxies answering(fake);
    auto next = desktop_proxy_setting(*url, 10s);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, "http://proxy.example:3128");
  }
}

// Requests take the desktop's proxy as they take the environment's: https through its tunnel, http in absolute
// form; a proxy the client cannot speak to fails the request with the same text as one from a variable.
TEST(DesktopProxies, RequestsGoThroughTheDesktopsProxy) {
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir.path(), "desktop-proxy");
  const auto cert = test::issue_server_cert(ca, dir.path(), "peer", "IP:127.0.0.1");
  detail::trust_only_for_tests(ca.cert.string());
  test::ScopedEnv env(proxy_env({}));
  PeerServer tls_server({.seed = false, .tls_cert = cert.cert, .tls_key = cert.key});
  PeerServer plain_server;
  ConnectProxy proxy;
  auto fake = std::make_shared<FakeDesktopProxies>(std::vector<std::string>{proxy.url()});
  ScopedDesktopProxies installed(fake);
  ClientOptions options;
  options.timeout = 10s;

  Request https_req;
  https_req.url = tls_server.api_root() + "/";
  auto resp = Client(options).send(https_req);
  ASSERT_TRUE(resp) << resp.error().message;
  Request http_req;
  http_req.url = plain_server.api_root() + "/?q=1";
  resp = Client(options).send(http_req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_THAT(proxy.request_lines(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(tls_server.port()) + " HTTP/1.1",
                                                 "GET " + plain_server.api_root() + "/?q=1 HTTP/1.1"));

  for (const char* refused : {"socks5://127.0.0.1:1080", "https://127.0.0.1:3129"}) {
    SCOPED_TRACE(refused);
    ScopedDesktopProxies refusing(std::make_shared<FakeDesktopProxies>(std::vector<std::string>{refused}));
    auto failed = Client(options).send(https_req);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, StartsWith("error sending request for url (" + https_req.url + "): "));
    EXPECT_THAT(failed.error().message, HasSubstr("unusable proxy setting"));
  }
  EXPECT_EQ(proxy.request_lines().size(), 2u);
}

}  // namespace
}  // namespace kelvaro::http
