// The client's ways out beyond a plain request: through an HTTP proxy (a CONNECT tunnel for https, the absolute form
// for http), around it (NO_PROXY), and along redirects; and the URL and proxy readers these rest on.
#include "platform/http/proxy.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_proxy.hpp"
#include "peer_server.hpp"
#include "platform/http/client.hpp"
#include "platform/http/roots.hpp"
#include "platform/http/url.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace kelvaro::http {
namespace {

using test::ConnectProxy;
using test::Fault;
using test::PeerServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using EnvValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::vector<std::string> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every proxy variable removed, then `values` set.
EnvValues proxy_env(const EnvValues& values) {
  EnvValues all;
  for (const auto& name : kProxyVariables) all.emplace_back(name, std::nullopt);
  all.insert(all.end(), values.begin(), values.end());
  return all;
}

// An explicit proxy ("" for none), so that the machine's own proxy variables cannot steer the request.
ClientOptions via(std::string proxy, bool follow_redirects = true) {
  ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.proxy = std::move(proxy);
  o.follow_redirects = follow_redirects;
  return o;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Fault redirect(std::string path, int status, std::string location) {
  Fault f;
  f.action = "status";
  f.path = std::move(path);
  f.status = status;
  f.headers = {{"Location", std::move(location)}};
  return f;
}

std::string connect_line(const PeerServer& server) {
  return "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
}

// A test authority that the client trusts alone, and loopback servers with certificates it issued for 127.0.0.1.
// The proxy variables are cleared for each test: NO_PROXY applies to an explicit proxy too, and the servers' control
// calls read them all.
class TlsPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ca_ = test::make_test_ca(dir_->path(), "proxy-tests");
    cert_ = test::issue_server_cert(ca_, dir_->path(), "peer", "IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { detail::trust_only_for_tests(ca_.cert.string()); }

  static std::unique_ptr<PeerServer> tls_peer() {
    return std::make_unique<PeerServer>(test::PeerOptions{.seed = false, .tls_cert = cert_.cert, .tls_key = cert_.key});
  }

  test::ScopedEnv env_{proxy_env({})};
  static inline test::TempDir* dir_ = nullptr;
  static inline test::CertFiles ca_;
  static inline test::CertFiles cert_;
};

using HttpThroughProxy = TlsPeers;

// Each credential goes to its own peer: the proxy's Basic authorization only in the CONNECT, the bearer only inside
// the TLS session with the server. The body crosses the tunnel whole.
TEST_F(HttpThroughProxy, HttpsGoesThroughATunnelWithEachCredentialToItsOwnPeer) {
  ConnectProxy proxy;
  const auto server = tls_peer();
  const std::string body = R"({"note":"through the tunnel"})";
  Request req = Request::json(Method::Post, server->api_root() + "/echo", body);
  req.bearer = "bearer-for-the-server";
  auto resp = Client(via(proxy.url("user:pa%20ss%40x"))).send(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 404);  // no such route; what arrived is what counts

  EXPECT_THAT(proxy.request_lines(), ElementsAre(connect_line(*server)));
  EXPECT_THAT(proxy.authorizations(), ElementsAre("Basic dXNlcjpwYSBzc0B4"));  // "user:pa ss@x"
  for (const auto& head : proxy.heads()) EXPECT_THAT(head, Not(HasSubstr("bearer-for-the-server")));

  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "/api/v1/echo");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer bearer-for-the-server");
  EXPECT_FALSE(reqs[0].header("proxy-authorization"));
}

// Without TLS to the server, the proxy is sent the request itself: the whole URL in the request line, its own
// authorization among the headers.
TEST_F(HttpThroughProxy, HttpGoesToTheProxyInAbsoluteForm) {
  ConnectProxy proxy;
  PeerServer server;
  Request req;
  req.url = server.api_root() + "/?q=1";
  req.bearer = "t-1";
  auto resp = Client(via(proxy.url("user:pass"))).send(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);

  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_THAT(proxy.request_lines(), ElementsAre("GET http://" + authority + "/api/v1/?q=1 HTTP/1.1"));
  EXPECT_THAT(proxy.authorizations(), ElementsAre("Basic dXNlcjpwYXNz"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "/api/v1/?q=1");
  EXPECT_EQ(reqs[0].header("host"), authority);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer t-1");
}

// A proxy that cannot be used fails the request as any other transport failure does, and says why.
TEST_F(HttpThroughProxy, AnUnusableProxyFailsTheRequestAndNamesTheReason) {
  ConnectProxy refusing(407);
  const auto server = tls_peer();
  struct Case {
    std::string name;
    std::string proxy;
    std::vector<std::string> details;
  };
  const std::vector<Case> cases = {
      {"refused with 407",
       refusing.url("user:wrong"),
       {"the proxy 127.0.0.1:" + std::to_string(refusing.port()) + " refused the tunnel",
        "407 Proxy Authentication Required"}},
      {"nobody listening", "http://127.0.0.1:1", {"Failed to connect to 127.0.0.1 port 1", "os error 111"}},
      {"not an http proxy", "socks5://127.0.0.1:1080", {"unusable proxy setting", "socks5"}},
  };
  const std::string url = server->api_root() + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = url;
    req.bearer = "never-sent";
    auto resp = Client(via(c.proxy)).send(req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message, StartsWith("error sending request for url (" + url + "): "));
    for (const auto& d : c.details) EXPECT_THAT(resp.error().message, HasSubstr(d));
  }
  EXPECT_THAT(refusing.request_lines(), ElementsAre(connect_line(*server)));
  EXPECT_THAT(refusing.authorizations(), ElementsAre("Basic dXNlcjp3cm9uZw=="));  // "user:wrong"
  EXPECT_TRUE(server->requests().empty());
}

// A host that NO_PROXY (or no_proxy) names is reached directly, even with a proxy set explicitly; here the proxy
// would refuse, so only a direct request can succeed.
TEST_F(HttpThroughProxy, NoProxyNamingTheHostGoesDirect) {
  ConnectProxy refusing(407);
  const auto server = tls_peer();
  const std::pair<const char*, const char*> cases[] = {
      {"NO_PROXY", "127.0.0.1"},
      {"no_proxy", "*"},
      {"NO_PROXY", "example.com, 127.0.0.1"},
      {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    test::ScopedEnv env(EnvValues{{name, value}});
    auto resp = Client(via(refusing.url())).send(get(server->api_root() + "/"));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_THAT(refusing.request_lines(), IsEmpty());
  EXPECT_EQ(server->requests().size(), 4u);
}

// A proxy's answer to CONNECT is read as leniently as command-line tools read it: a status line without a reason
// phrase, or lines ended by LF alone, open the tunnel; an answer that is no HTTP at all does not.
TEST_F(HttpThroughProxy, TheTunnelAnswerIsReadLeniently) {
  ConnectProxy proxy;
  struct Case {
    const char* answer;
    const char* refusal;  // null: the tunnel opens
  };
  const Case cases[] = {
      {"HTTP/1.1 200\r\n\r\n", nullptr},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", nullptr},
      {"HTTP/1.1 200 Connection established\n\n", nullptr},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\r\n\r\n", nullptr},
      {"HTTP/1.1 403\r\n\r\n", "refused the tunnel: 403 Forbidden"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "sent no HTTP answer"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "sent no HTTP answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    proxy.set_tunnel_answer(c.answer);
    const auto server = tls_peer();  // a server of its own, or the connection kept from the case before would serve
    auto resp = Client(via(proxy.url())).send(get(server->api_root() + "/"));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message, HasSubstr(c.refusal));
    }
  }
}

// Each hop of a redirect chooses its own way: a redirect to another server opens a tunnel to that one.
TEST_F(HttpThroughProxy, EachRedirectHopGetsItsOwnTunnel) {
  ConnectProxy proxy;
  const auto a = tls_peer();
  const auto b = tls_peer();
  a->add_fault(redirect("/r/start", 302, b->api_root() + "/"));
  auto resp = Client(via(proxy.url())).send(get(a->base_url() + "/r/start"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_THAT(proxy.request_lines(), ElementsAre(connect_line(*a), connect_line(*b)));
  EXPECT_EQ(b->requests().size(), 1u);
}

using HttpRedirects = TlsPeers;

// The bearer is sent to the request's own scheme, host and port only: a redirect of a request with a bearer to
// another origin (another port of the same host is one) is refused.
TEST_F(HttpRedirects, BearerReachesOnlyTheSameOrigin) {
  const auto a = tls_peer();
  const auto b = tls_peer();
  struct Case {
    const char* name;
    std::string location;
    PeerServer* target;
    const char* target_path;
    bool bearer;
  };
  const Case cases[] = {
      {"absolute, same origin", a->api_root() + "/", a.get(), "/api/v1/", true},
      {"absolute path", "/api/v1/", a.get(), "/api/v1/", true},
      {"relative path", "landing", a.get(), "/r/landing", true},
      {"another port", b->api_root() + "/", nullptr, "/api/v1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->reset(false);
    b->reset(false);
    a->add_fault(redirect("/r/start", 302, c.location));
    Request req = get(a->base_url() + "/r/start");
    req.bearer = "tok-a";
    auto resp = Client(via("")).send(req);
    const auto first = a->requests_to("/r/start");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("authorization"), "Bearer tok-a");
    if (c.target == nullptr) {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message,
                  HasSubstr("redirect to another origin refused for a request with a body or a token"));
      EXPECT_TRUE(b->requests().empty());
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_NE(resp->status, 302);
    const auto reached = c.target->requests_to(c.target_path);
    ASSERT_EQ(reached.size(), 1u);
    if (c.bearer) {
      EXPECT_EQ(reached[0].header("authorization"), "Bearer tok-a");
    } else {
      EXPECT_FALSE(reached[0].header("authorization"));
    }
  }
}

// A 303 (and a 301 or 302 of a POST) fetches the new location without the body; 307 and 308 repeat the request.
TEST_F(HttpRedirects, MethodAndBodyFollowTheStatus) {
  const auto a = tls_peer();
  struct Case {
    int status;
    Method method;
    const char* sent;
    const char* arrived;
    bool body;
  };
  const Case cases[] = {
      {303, Method::Post, "POST", "GET", false}, {303, Method::Put, "PUT", "GET", false},
      {302, Method::Post, "POST", "GET", false}, {301, Method::Post, "POST", "GET", false},
      {302, Method::Put, "PUT", "PUT", true},    {307, Method::Post, "POST", "POST", true},
      {308, Method::Put, "PUT", "PUT", true},
  };
  const std::string body = R"({"entry":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " of a " + c.sent);
    a->reset(false);
    a->add_fault(redirect("/r/start", c.status, "/r/target"));
    auto resp = Client(via("")).send(Request::json(c.method, a->base_url() + "/r/start", body));
    ASSERT_TRUE(resp) << resp.error().message;
    const auto first = a->requests_to("/r/start");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].method, c.sent);
    const auto target = a->requests_to("/r/target");
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].method, c.arrived);
    if (c.body) {
      EXPECT_EQ(target[0].body, body);
      EXPECT_EQ(target[0].header("content-type"), "application/json");
      EXPECT_EQ(target[0].header("content-length"), std::to_string(body.size()));
    } else {
      EXPECT_EQ(target[0].body, "");
      EXPECT_FALSE(target[0].header("content-type"));
      EXPECT_FALSE(target[0].header("content-length"));
    }
  }
}

// A request with a body is never repeated to another origin: a 307 or 308 there would send the body (a password, a
// refresh token) to whichever host the Location names. Without a body or a token the redirect is followed.
TEST_F(HttpRedirects, ABodyIsNotSentToAnotherOrigin) {
  const auto a = tls_peer();
  const auto b = tls_peer();
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    a->reset(false);
    b->reset(false);
    a->add_fault(redirect("/r/start", status, b->api_root() + "/"));
    auto posted = Client(via("")).send(Request::json(Method::Post, a->base_url() + "/r/start", R"({"password":"pw"})"));
    ASSERT_FALSE(posted);
    EXPECT_THAT(posted.error().message,
                HasSubstr("redirect to another origin refused for a request with a body or a token"));
    EXPECT_TRUE(b->requests().empty());
    a->add_fault(redirect("/r/start", status, b->api_root() + "/"));
    auto fetched = Client(via("")).send(get(a->base_url() + "/r/start"));
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(b->requests().size(), 1u);
  }
}

// An empty Location names no place to go: the redirect is the answer, asked for once.
TEST_F(HttpRedirects, AnEmptyLocationIsTheAnswer) {
  const auto a = tls_peer();
  for (const char* location : {"", "  "}) {
    a->reset(false);
    a->add_fault(redirect("/r/start", 302, location));
    auto resp = Client(via("")).send(get(a->base_url() + "/r/start"));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(a->requests().size(), 1u);
  }
}

// Ten redirects are followed; an eleventh fails the request with the maximum's text.
TEST_F(HttpRedirects, AtMostTenAreFollowed) {
  const auto a = tls_peer();
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(std::to_string(hops) + " redirects");
    a->reset(false);
    for (int i = 0; i < hops; ++i) {
      const std::string next = i + 1 < hops ? "/hop/" + std::to_string(i + 1) : "/api/v1/";
      a->add_fault(redirect("/hop/" + std::to_string(i), 302, next));
    }
    const std::string url = a->base_url() + "/hop/0";
    auto resp = Client(via("")).send(get(url));
    if (hops == 10) {
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(a->requests().size(), 11u);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message, "error sending request for url (" + url + "): Maximum (10) redirects followed");
      EXPECT_EQ(a->requests().size(), 11u);
      EXPECT_TRUE(a->requests_to("/api/v1/").empty());
    }
  }
}

TEST_F(HttpRedirects, NotFollowedWhenTurnedOff) {
  const auto a = tls_peer();
  a->add_fault(redirect("/r/start", 302, "/api/v1/"));
  auto resp = Client(via("", false)).send(get(a->base_url() + "/r/start"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("location"), "/api/v1/");
  EXPECT_EQ(a->requests().size(), 1u);
}

using HttpTlsChecks = TlsPeers;

// An IPv4 address in a short form is checked against the certificate (and named to the server) as the address it
// stands for, not as a host name.
TEST_F(HttpTlsChecks, ShortIpv4FormsAreCheckedAsTheAddress) {
  const auto a = tls_peer();
  for (const std::string host : {"127.1", "2130706433"}) {
    SCOPED_TRACE(host);
    auto resp = Client(via("")).send(get("https://" + host + ":" + std::to_string(a->port()) + "/api/v1/"));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
  }
}

// When the shared roots cannot be read, the fallback is OpenSSL's built-in locations: SSL_CERT_FILE and SSL_CERT_DIR
// never choose whom the program trusts.
TEST_F(HttpTlsChecks, FallbackRootsNeverComeFromTheEnvironment) {
  const auto a = tls_peer();
  detail::trust_only_for_tests("");  // no roots of the shared store
  test::ScopedEnv env({{"SSL_CERT_FILE", ca_.cert.string()}, {"SSL_CERT_DIR", dir_->path().string()}});
  auto resp = Client(via("")).send(get(a->api_root() + "/"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, HasSubstr("certificate verify failed"));
  EXPECT_TRUE(a->requests().empty());
}

TEST(HttpProxySettings, NoProxyMatches) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "notexample.com", false},
      {"ample.com", "example.com", false},
      {"api.example.com", "example.com", false},
      {"*", "anything.at.all", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"[::1]", "::1", true},
      {"::1", "::1", true},
      {"[::1]", "::2", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost", "127.0.0.1", false},
      {".0.1", "127.0.0.1", false},
      {"0.0.1", "127.0.0.1", false},
      {".0.1", "host.0.1", true},
      {"other.org,example.com", "example.com", true},
      {"other.org, example.com", "example.com", true},
      {"other.org example.com", "example.com", true},
      {"other.org", "example.com", false},
      {"", "example.com", false},
      {" , ,", "example.com", false},
      {"*.example.com", "api.example.com", false},  // "*" stands alone or not at all
      // Address ranges take in the addresses inside them, never a name.
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"0.0.0.0/0", "198.51.100.7", true},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"::1/128", "::1", true},
      {"[fd00::]/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"10.0.0.0/8", "ten.example.com", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches) << "list \"" << c.list << "\", host " << c.host;
  }
}

TEST(HttpProxySettings, ParseProxy) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    std::uint16_t port;
    std::optional<std::string> authorization;
    const char* authority = "";
  };
  const Case cases[] = {
      {"proxy.corp:3128", "proxy.corp", 3128, std::nullopt, "proxy.corp:3128"},
      {"proxy.corp", "proxy.corp", 1080, std::nullopt},
      {"http://proxy.corp", "proxy.corp", 1080, std::nullopt},
      {"HTTP://proxy.corp:8080/", "proxy.corp", 8080, std::nullopt},
      {"  http://proxy.corp:8080\n", "proxy.corp", 8080, std::nullopt},
      {"http://[::1]:3128", "::1", 3128, std::nullopt, "[::1]:3128"},
      {"http://user:pass@proxy.corp:3128", "proxy.corp", 3128, "Basic dXNlcjpwYXNz"},
      {"user:pass@proxy.corp:3128", "proxy.corp", 3128, "Basic dXNlcjpwYXNz"},
      {"http://user:pa%20ss%40x@proxy.corp", "proxy.corp", 1080, "Basic dXNlcjpwYSBzc0B4"},  // "user:pa ss@x"
      {"http://u%40corp:p%3Aw@proxy.corp", "proxy.corp", 1080, "Basic dUBjb3JwOnA6dw=="},    // "u@corp:p:w"
      {"http://user:p@ss@proxy.corp", "proxy.corp", 1080, "Basic dXNlcjpwQHNz"},             // "user:p@ss"
      {"http://user@proxy.corp", "proxy.corp", 1080, "Basic dXNlcjo="},                      // "user:"
      // The user information runs to the last "@": a "/", "?" or "#" in the password is the password's.
      {"http://user:8080/abc@proxy:3128", "proxy", 3128, "Basic dXNlcjo4MDgwL2FiYw=="},       // "user:8080/abc"
      {"http://user:se?cr#et@proxy.corp", "proxy.corp", 1080, "Basic dXNlcjpzZT9jciNldA=="},  // "user:se?cr#et"
      // An IPv4 address in a short form is the address it stands for.
      {"http://127.1:3128", "127.0.0.1", 3128, std::nullopt, "127.0.0.1:3128"},
      {"https://proxy.corp:443", nullptr, 0, std::nullopt},
      {"socks5://proxy.corp:1080", nullptr, 0, std::nullopt},
      {"http://proxy.corp:99999", nullptr, 0, std::nullopt},
      {"http://:3128", nullptr, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_proxy(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().message, StartsWith("unusable proxy setting: "));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_TRUE(*parsed);
    EXPECT_EQ((*parsed)->host, c.host);
    EXPECT_EQ((*parsed)->port, c.port);
    EXPECT_EQ((*parsed)->authorization, c.authorization);
    if (*c.authority != '\0') {
      EXPECT_EQ((*parsed)->authority(), c.authority);
    }
  }
  // The scheme a refusal names is the one that was given.
  EXPECT_THAT(parse_proxy("https://proxy.corp").error().message, HasSubstr("https"));
  EXPECT_THAT(parse_proxy("socks5://proxy.corp").error().message, HasSubstr("socks5"));
  // A refusal never repeats a password: the text goes to the log with the request's error.
  for (const char* text :
       {"https://user:secret@proxy.corp", "http://user:se/cret@proxy.corp:99999", "socks5://user:se#cret@proxy.corp"}) {
    auto parsed = parse_proxy(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_THAT(parsed.error().message, StartsWith("unusable proxy setting: ")) << text;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("cret"))) << text;
  }
  for (const char* none : {"", "  "}) {
    auto parsed = parse_proxy(none);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(*parsed) << '"' << none << '"';
  }
}

// The variables as command-line HTTP tools read them; upper-case HTTP_PROXY is not one of them.
TEST(HttpProxySettings, ProxyFromEnvironment) {
  struct Case {
    const char* url;
    EnvValues env;
    const char* proxy;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/", {{"HTTPS_PROXY", "a:1"}}, "a:1"},
      {"https://api.example.com/", {{"https_proxy", "b:1"}}, "b:1"},
      {"https://api.example.com/", {{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:1"}}, "a:1"},
      {"https://api.example.com/", {{"ALL_PROXY", "c:1"}}, "c:1"},
      {"https://api.example.com/", {{"all_proxy", "d:1"}}, "d:1"},
      {"https://api.example.com/", {{"http_proxy", "e:1"}}, ""},
      {"http://api.example.com/", {{"http_proxy", "e:1"}, {"ALL_PROXY", "c:1"}}, "e:1"},
      {"http://api.example.com/", {{"HTTP_PROXY", "f:1"}}, ""},
      {"http://api.example.com/", {{"HTTPS_PROXY", "a:1"}}, ""},
      {"http://api.example.com/", {{"HTTP_PROXY", "f:1"}, {"all_proxy", "d:1"}}, "d:1"},
      {"https://api.example.com/", {{"HTTPS_PROXY", "a:1"}, {"NO_PROXY", "api.example.com"}}, ""},
      {"https://api.example.com/", {{"ALL_PROXY", "c:1"}, {"no_proxy", ".example.com"}}, ""},
      {"https://api.example.com/", {{"HTTPS_PROXY", "a:1"}, {"NO_PROXY", "other.org"}}, "a:1"},
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.url);
    ASSERT_TRUE(url);
    test::ScopedEnv env(proxy_env(c.env));
    std::string set;
    for (const auto& [k, v] : c.env) set += k + "=" + v.value_or("") + " ";
    EXPECT_EQ(proxy_from_environment(*url), c.proxy) << c.url << " with " << set;
  }
}

TEST(HttpUrls, ResolveReference) {
  auto base = parse_http_url("https://a.test:8443/dir/page?x=1");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"https://b.test/x?y", "https://b.test/x?y"},
      {"http://b.test/x", "http://b.test/x"},
      {"//b.test:9/x?y", "https://b.test:9/x?y"},
      {"/other?q", "https://a.test:8443/other?q"},
      {"/p#frag", "https://a.test:8443/p"},
      {"next", "https://a.test:8443/dir/next"},
      {"sub/next?z", "https://a.test:8443/dir/sub/next?z"},
      {"./next", "https://a.test:8443/dir/next"},
      {"../up", "https://a.test:8443/up"},
      {"../../up?q", "https://a.test:8443/up?q"},
      {"/x/./y/../z", "https://a.test:8443/x/z"},
      {"?y=2", "https://a.test:8443/dir/page?y=2"},
      {"#frag", "https://a.test:8443/dir/page?x=1"},
      {"", "https://a.test:8443/dir/page?x=1"},
  };
  for (const auto& [reference, resolved] : cases) {
    EXPECT_EQ(resolve_reference(*base, reference), resolved) << '"' << reference << '"';
  }
}

TEST(HttpUrls, ParseHttpUrl) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* authority;
    const char* target;
  };
  const Case accepted[] = {
      {"https://[::1]:8443/p?q", "https", "::1", 8443, "[::1]:8443", "/p?q"},
      {"https://[2001:db8::1]/", "https", "2001:db8::1", 443, "[2001:db8::1]", "/"},
      {"http://example.com", "http", "example.com", 80, "example.com", "/"},
      {"https://example.com", "https", "example.com", 443, "example.com", "/"},
      {"HTTPS://Example.com?x=1", "https", "Example.com", 443, "Example.com", "/?x=1"},
      {"http://127.0.0.1:8080/a/b#frag", "http", "127.0.0.1", 8080, "127.0.0.1:8080", "/a/b"},
      {"http://h?@evil.test/", "http", "h", 80, "h", "/?@evil.test/"},        // an "@" after the authority is no user
      {"http://h/a/./b/../c?p=/../x", "http", "h", 80, "h", "/a/c?p=/../x"},  // the query keeps its dots
      {"http://h/../../up", "http", "h", 80, "h", "/up"},
      {"http://h/a/..", "http", "h", 80, "h", "/"},
      // IPv4 addresses in their short and numeric forms are written out, for the certificate check and the Host.
      {"https://127.1:8443/", "https", "127.0.0.1", 8443, "127.0.0.1:8443", "/"},
      {"https://2130706433/", "https", "127.0.0.1", 443, "127.0.0.1", "/"},
      {"https://0x7f.0.0.1/", "https", "127.0.0.1", 443, "127.0.0.1", "/"},
      {"https://017700000001/", "https", "127.0.0.1", 443, "127.0.0.1", "/"},
      {"https://1.2.3.example/", "https", "1.2.3.example", 443, "1.2.3.example", "/"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    auto url = parse_http_url(c.text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->target, c.target);
  }
  const std::pair<std::string, const char*> refused[] = {
      {"http://h/a b", "invalid character"},
      {"http://h/a\r\nX-Injected: 1", "invalid character"},
      {"http://h/\t", "invalid character"},
      {std::string("http://h/a\0b", 12), "invalid character"},
      {"http://h\x01/", "invalid host"},
      {"http://h x/", "invalid host"},
      {"http://user:pw@h/", "user information"},
      {"http://user@h/", "user information"},
      {"http://h:0/", "invalid port"},
      {"http://h:65536/", "invalid port"},
      {"http://h:80x/", "invalid port"},
      {"http://[::1/", "invalid host"},
      {"http://[::1]x/", "invalid host"},
      {"http:///p", "without a host"},
      {"ftp://h/", "scheme ftp is not supported"},
      {"h/p", "not an HTTP URL"},
  };
  for (const auto& [text, error] : refused) {
    auto url = parse_http_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_THAT(url.error().message, HasSubstr(error)) << text;
  }
}

}  // namespace
}  // namespace kelvaro::http
