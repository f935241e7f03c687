// The WebSocket client: URL reading, the bounded steps of opening, TLS verification against certificates made at
// test time, and reads against the loopback server's Socket.IO endpoint.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_proxy.hpp"
#include "fake_desktop_proxies.hpp"
#include "peer_server.hpp"
#include "platform/http/roots.hpp"
#include "platform/websocket/websocket.hpp"
#include "raw_ws_server.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace kelvaro::ws {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(ParseUrl, TakesTheWsAndWssForms) {
  struct Case {
    std::string url;
    bool ok;
    bool tls = false;
    std::string host = {};
    std::uint16_t port = 0;
    std::string host_header = {};
    std::string target = {};
  };
  const std::vector<Case> cases = {
      {"wss://api.kelvaro.test/socket.io/?EIO=4&transport=websocket", true, true, "api.kelvaro.test", 443,
       "api.kelvaro.test", "/socket.io/?EIO=4&transport=websocket"},
      {"ws://127.0.0.1:8080/socket.io/?EIO=4", true, false, "127.0.0.1", 8080, "127.0.0.1:8080", "/socket.io/?EIO=4"},
      {"WS://[::1]:81?x#frag", true, false, "::1", 81, "[::1]:81", "/?x"},
      {"ws://host", true, false, "host", 80, "host", "/"},
      {"https://host/", false},
      {"ws://:80/", false},
      {"ws://host:0/", false},
      {"ws://host:70000/", false},
      {"ws://host:8x/", false},
      {"ws://user@host/", false},
      {"host/path", false},
  };
  for (const auto& c : cases) {
    auto ep = parse_url(c.url);
    ASSERT_EQ(ep.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
}

// A loopback socket that listens and never accepts: the kernel completes TCP handshakes into its queue until the
// queue is full, and nothing is ever answered.
class DeafListener {
 public:
  explicit DeafListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeafListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Connects (without waiting) until a connection no longer completes, so the next one hangs in SYN.
  void fill_queue() {
    for (int i = 0; i < 64; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

Result<std::unique_ptr<Connection>> open_now(rt::Runtime& runtime, const std::string& url, OpenLimits limits) {
  return runtime.block_on(open(url, limits));
}

TEST(Open, EveryStepIsBoundedAndItsExpiryFailsTheOpen) {
  rt::Runtime runtime(1, 1);
  const OpenLimits limits{300ms, 300ms, 300ms};
  DeafListener deaf;
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string at = "127.0.0.1:" + std::to_string(deaf.port());
  const std::vector<Case> cases = {
      {"ws://" + at + "/socket.io/", "WebSocket upgrade timed out after 300ms"},
      {"wss://" + at + "/socket.io/", "TLS handshake timed out after 300ms"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = open_now(runtime, c.url, limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_LT(took, 5s);
  }

  DeafListener full(0);
  full.fill_queue();
  auto r = open_now(runtime, "ws://127.0.0.1:" + std::to_string(full.port()) + "/", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TCP connect to 127.0.0.1:" + std::to_string(full.port()) + " timed out after 300ms");

  auto refused = open_now(runtime, "ws://127.0.0.1:1/", limits);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("TCP connect to 127.0.0.1:1 failed: "));
}

// A lookup that never returns (a DNS server that never answers) fails the open at the connect limit, naming the
// step; a lookup that answers in time leads on to the connect.
TEST(Open, NameResolutionIsBoundedAndNamed) {
  rt::Runtime runtime(1, 1);
  const OpenLimits limits{300ms, 300ms, 300ms};
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  const Lookup hanging = [release](const std::string&) -> Result<std::vector<boost::asio::ip::address>> {
    release.wait();
    return fail("released");
  };
  const auto started = std::chrono::steady_clock::now();
  auto r = runtime.block_on(open("ws://never.answers.test:8080/", limits, hanging));
  const auto took = std::chrono::steady_clock::now() - started;
  released->set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "name resolution of never.answers.test timed out after 300ms");
  EXPECT_LT(took, 2s);

  const Lookup refusing = [](const std::string&) -> Result<std::vector<boost::asio::ip::address>> {
    return fail("Host not found (authoritative)");
  };
  auto refused = runtime.block_on(open("ws://nowhere.test/", limits, refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot resolve nowhere.test: Host not found (authoritative)");

  test::RawWsServer server(/*hold_open=*/true);
  const Lookup loopback = [](const std::string&) -> Result<std::vector<boost::asio::ip::address>> {
    return std::vector{boost::asio::ip::make_address("127.0.0.1")};
  };
  // A name that resolves is opened; with time to spare, so that a loaded machine does not make this a time-out.
  auto opened = runtime.block_on(
      open("ws://peer.test:" + std::to_string(server.port()) + "/", OpenLimits{10s, 10s, 10s}, loopback));
  EXPECT_TRUE(opened) << opened.error().message;
}

// A lookup still running when the runtime that waited for it ends (tests end theirs so) returns into nothing of
// that runtime's: its thread keeps no timer nor executor of it.
TEST(Open, ALookupThatOutlivesItsRuntimeLeavesItAlone) {
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(0);  // goes with the lookup's last copy, as its thread ends
  const std::weak_ptr<int> lookup_alive = held;
  Lookup hanging = [release, asked, held](const std::string&) -> Result<std::vector<boost::asio::ip::address>> {
    asked->store(true);
    release.wait();
    return fail("released");
  };
  held.reset();
  {
    rt::Runtime runtime(1, 1);
    runtime.spawn([&]() -> rt::Task<void> {
      auto opening = open("ws://late.answer.test:8080/", OpenLimits{10s, 10s, 10s}, hanging);
      (void)co_await std::move(opening);
    });
    ASSERT_TRUE(test::wait_until([&] { return asked->load(); }));
  }  // the runtime ends while the lookup runs
  hanging = nullptr;
  released->set_value();
  EXPECT_TRUE(test::wait_until([&] { return lookup_alive.expired(); }));
}

// A test program keeps every connection on loopback, whether the URL or a name's lookup gives the address.
TEST(Open, AddressesOutsideLoopbackAreRefused) {
  rt::Runtime runtime(1, 1);
  test::RawWsServer server(/*hold_open=*/true);
  const std::string guard =
      "connecting to 0.0.0.0 is not allowed here: this program reaches only loopback addresses (127.0.0.0/8, ::1)";
  const auto port = std::to_string(server.port());
  auto literal = open_now(runtime, "ws://0.0.0.0:" + port + "/", {});
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().message, "TCP connect to 0.0.0.0:" + port + " failed: " + guard);
  const Lookup outside = [](const std::string&) -> Result<std::vector<boost::asio::ip::address>> {
    return std::vector{boost::asio::ip::make_address("0.0.0.0")};
  };
  auto named = runtime.block_on(open("wss://peer.test:" + port + "/", {}, outside));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "TCP connect to peer.test:" + port + " failed: " + guard);
  EXPECT_EQ(server.served(), 0);
}

// The server's answer to the upgrade is read within a bound, whatever part of it has no end: 16 MiB of trailer or
// chunk extension is refused once the bound is passed, well within the upgrade's limit.
TEST(Open, TheUpgradeAnswerIsReadWithinABound) {
  rt::Runtime runtime(1, 1);
  const std::string flood(16 * 1024 * 1024, 'a');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string replies[] = {
      chunked + "0\r\nX-Trailer: " + flood + "\r\n\r\n",
      chunked + "5;" + flood + "\r\nhello\r\n0\r\n\r\n",
      chunked + "0;" + flood + "\r\n\r\n",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.substr(0, 64));
    test::RawWsServer server(/*hold_open=*/false, /*answer_upgrade=*/false);
    server.set_reply(reply);
    const auto started = std::chrono::steady_clock::now();
    auto r = open_now(runtime, "ws://127.0.0.1:" + std::to_string(server.port()) + "/", OpenLimits{30s, 30s, 30s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "WebSocket upgrade failed: the answer is larger than 65536 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

TEST(Open, AnAnswerThatIsNoUpgradeFails) {
  test::PeerServer server;
  rt::Runtime runtime(1, 1);
  auto r = open_now(runtime, "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("WebSocket upgrade failed: "));
}

// The loopback server over TLS with a certificate of a test authority; only that authority is trusted, in the
// store that stands for the system's roots.
TEST(Tls, PeerAndHostAreVerified) {
  test::TempDir dir;
  const auto trusted = test::make_test_ca(dir.path(), "trusted");
  const auto other = test::make_test_ca(dir.path(), "other");
  struct Case {
    std::string name;
    const test::CertFiles* ca;
    std::string san;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"good", &trusted, "IP:127.0.0.1", true},
      {"foreign", &other, "IP:127.0.0.1", false},
      {"misnamed", &trusted, "DNS:localhost,IP:127.0.0.2", false},
  };
  http::detail::trust_only_for_tests(trusted.cert.string());
  rt::Runtime runtime(1, 1);
  for (const auto& c : cases) {
    const auto cert = test::issue_server_cert(*c.ca, dir.path(), c.name, c.san);
    test::PeerServer server({.seed = false, .tls_cert = cert.cert, .tls_key = cert.key});
    auto r = open_now(runtime,
                      "wss://127.0.0.1:" + std::to_string(server.port()) + "/socket.io/?EIO=4&transport=websocket", {});
    ASSERT_EQ(r.has_value(), c.opens) << c.name << ": " << (r ? "" : r.error().message);
    if (c.opens) {
      auto first = runtime.block_on([&]() -> rt::Task<Message> {
        auto op = (*r)->next(5s);
        co_return co_await std::move(op);
      }());
      EXPECT_EQ(first.kind, Message::Kind::Text);
      EXPECT_THAT(first.text, StartsWith("0{\"sid\":"));
    } else {
      EXPECT_THAT(r.error().message, StartsWith("TLS handshake failed: certificate verify failed")) << c.name;
    }
  }
}

// The socket goes through the proxy the program's HTTP requests take: CONNECT to the server, TLS to the server inside
// the tunnel, then the upgrade. NO_PROXY naming the host goes direct; a proxy's refusal fails the open with its
// reason.
TEST(Proxy, TheSocketGoesThroughTheProxyOfTheHttpRequests) {
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir.path(), "proxy");
  const auto cert = test::issue_server_cert(ca, dir.path(), "peer", "IP:127.0.0.1");
  http::detail::trust_only_for_tests(ca.cert.string());
  test::PeerServer server({.seed = false, .tls_cert = cert.cert, .tls_key = cert.key});
  test::RawWsServer plain(/*hold_open=*/true);
  test::ConnectProxy proxy;
  test::ConnectProxy refusing(407);
  rt::Runtime runtime(1, 1);
  const std::string port = std::to_string(server.port());
  const std::string url = "wss://127.0.0.1:" + port + "/socket.io/?EIO=4&transport=websocket";
  const auto env = [](std::vector<std::pair<std::string, std::optional<std::string>>> set) {
    std::vector<std::pair<std::string, std::optional<std::string>>> all;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      all.emplace_back(name, std::nullopt);
    }
    all.insert(all.end(), set.begin(), set.end());
    return all;
  };
  {
    test::ScopedEnv scoped(env({{"https_proxy", proxy.url("user:pw")}}));
    auto r = open_now(runtime, url, {});
    ASSERT_TRUE(r) << r.error().message;
    auto first = runtime.block_on([&]() -> rt::Task<Message> {
      auto op = (*r)->next(5s);
      co_return co_await std::move(op);
    }());
    EXPECT_EQ(first.kind, Message::Kind::Text);
    EXPECT_THAT(first.text, StartsWith("0{\"sid\":"));
    EXPECT_THAT(proxy.request_lines(), ElementsAre("CONNECT 127.0.0.1:" + port + " HTTP/1.1"));
    EXPECT_THAT(proxy.authorizations(), ElementsAre("Basic dXNlcjpwdw=="));  // "user:pw"
  }
  {
    test::ScopedEnv scoped(env({{"http_proxy", proxy.url()}}));
    auto r = open_now(runtime, plain.url(), {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(proxy.request_lines().size(), 2u);
    EXPECT_EQ(proxy.request_lines().back(), "CONNECT 127.0.0.1:" + std::to_string(plain.port()) + " HTTP/1.1");
  }
  {
    test::ScopedEnv scoped(env({{"HTTPS_PROXY", refusing.url()}, {"NO_PROXY", "10.0.0.0/8, 127.0.0.0/8"}}));
    auto r = open_now(runtime, url, {});
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_THAT(refusing.request_lines(), ::testing::IsEmpty());
  }
  {
    test::ScopedEnv scoped(env({{"HTTPS_PROXY", refusing.url()}}));
    auto r = open_now(runtime, url, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the proxy 127.0.0.1:" + std::to_string(refusing.port()) +
                                     " refused the tunnel: 407 Proxy Authentication Required");
  }
  {
    test::ScopedEnv scoped(env({{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}));
    auto r = open_now(runtime, url, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("unusable proxy setting: "));
  }
}

// Where no variable names a proxy, the socket takes the desktop's, as the HTTP requests do; a desktop that does not
// answer fails the open within the connect limit, naming why.
TEST(Proxy, TheSocketTakesTheDesktopsProxyWhereNoVariableIsSet) {
  test::RawWsServer plain(/*hold_open=*/true);
  test::ConnectProxy proxy;
  rt::Runtime runtime(1, 1);
  std::vector<std::pair<std::string, std::optional<std::string>>> cleared;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    cleared.emplace_back(name, std::nullopt);
  }
  test::ScopedEnv env(cleared);
  auto desktop = std::make_shared<test::FakeDesktopProxies>(std::vector<std::string>{proxy.url(), "direct://"});
  test::ScopedDesktopProxies installed(desktop);
  auto r = open_now(runtime, plain.url(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(proxy.request_lines(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(plain.port()) + " HTTP/1.1"));
  EXPECT_THAT(desktop->asked(), ElementsAre("http://127.0.0.1:" + std::to_string(plain.port()) + "/"));

  auto hanging = std::make_shared<test::FakeDesktopProxies>();
  hanging->hold();
  test::ScopedDesktopProxies not_answering(hanging);
  auto hung = open_now(runtime, plain.url(), OpenLimits{300ms, 300ms, 300ms});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "the desktop's proxy settings gave no answer within 300 ms");
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

TEST(Read, TextThenTheDeadline) {
  test::PeerServer server;
  rt::Runtime runtime(1, 1);
  auto r = open_now(runtime,
                    "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket.io/?EIO=4&transport=websocket", {});
  ASSERT_TRUE(r) << r.error().message;
  auto& conn = **r;
  auto read = [&](rt::Duration d) {
    return runtime.block_on([&]() -> rt::Task<Message> {
      auto op = conn.next(d);
      co_return co_await std::move(op);
    }());
  };
  const auto open = read(5s);
  EXPECT_EQ(open.kind, Message::Kind::Text);
  EXPECT_THAT(open.text, HasSubstr("\"pingInterval\":25000"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(200ms).kind, Message::Kind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(Read, TheServerEndingTheSessionIsACloseMessage) {
  test::PeerServer server;
  const auto token = server.demo_tokens().first;
  rt::Runtime runtime(1, 1);
  auto r = open_now(runtime,
                    "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket.io/?EIO=4&transport=websocket", {});
  ASSERT_TRUE(r) << r.error().message;
  auto& conn = **r;
  auto read = [&](rt::Duration d) {
    return runtime.block_on([&]() -> rt::Task<Message> {
      auto op = conn.next(d);
      co_return co_await std::move(op);
    }());
  };
  ASSERT_EQ(read(5s).kind, Message::Kind::Text);
  auto sent = runtime.block_on([&]() -> rt::Task<Result<void>> {
    auto op = conn.send_text("40/realtime,{\"token\":\"" + token + "\"}");
    co_return co_await std::move(op);
  }());
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_THAT(read(5s).text, StartsWith("40/realtime,"));
  server.control("POST", "/__control/realtime/disconnect");
  const auto goodbye = read(5s);
  EXPECT_EQ(goodbye.kind, Message::Kind::Text);
  EXPECT_EQ(goodbye.text, "41/realtime,");
  EXPECT_EQ(read(5s).kind, Message::Kind::Close);
}

// A frame that fails the connection, or a server's close, ends the read at once with the reason, even when the peer
// keeps TCP open and never answers our side of the close.
TEST(Read, AFailingFrameEndsTheReadAtOnceWithItsCause) {
  struct Case {
    std::string name;
    std::string bytes;
    Message::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"masked", test::ws_frame(1, "hello", true), Message::Kind::Error, "The WebSocket frame was masked"},
      {"invalid UTF-8", test::ws_frame(1, "ok \xff"), Message::Kind::Error,
       "The WebSocket frame payload was not valid utf8"},
      {"bad close code", test::ws_frame(8, std::string("\x03\xe7", 2)), Message::Kind::Error,
       "The WebSocket close frame reason code was invalid"},
      {"fragmented ping", test::ws_frame(9, "p").replace(0, 1, "\x09"), Message::Kind::Error,
       "The WebSocket control frame was fragmented"},
      {"close kept open", test::ws_frame(8, std::string("\x03\xe8", 2)), Message::Kind::Close, ""},
      {"message over the limit", test::ws_frame_header(1, (1u << 20) + 1), Message::Kind::Error,
       "message larger than 1048576 bytes refused"},
  };
  rt::Runtime runtime(1, 1);
  test::RawWsServer server(/*hold_open=*/true);
  for (const auto& c : cases) {
    server.set_reply(c.bytes);
    auto r = open_now(runtime, server.url(), {});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    const auto started = std::chrono::steady_clock::now();
    const auto got = runtime.block_on([&]() -> rt::Task<Message> {
      auto op = (*r)->next(3s);
      co_return co_await std::move(op);
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name << ": " << got.text;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// A message up to the limit is read whole.
TEST(Read, AMessageAtTheLimitIsRead) {
  rt::Runtime runtime(1, 1);
  test::RawWsServer server(/*hold_open=*/true);
  server.set_reply(test::ws_frame(1, std::string(1u << 20, 'x')));
  auto r = open_now(runtime, server.url(), {});
  ASSERT_TRUE(r) << r.error().message;
  const auto got = runtime.block_on([&]() -> rt::Task<Message> {
    auto op = (*r)->next(5s);
    co_return co_await std::move(op);
  }());
  EXPECT_EQ(got.kind, Message::Kind::Text) << got.text;
  EXPECT_EQ(got.text.size(), 1u << 20);
}

}  // namespace
}  // namespace kelvaro::ws
