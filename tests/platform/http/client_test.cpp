#include "platform/http/client.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_server_suite.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/roots.hpp"
#include "platform/http/status.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace kelvaro::http {
namespace {

using test::Fault;
using test::PeerServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ClientOptions timed(std::chrono::milliseconds timeout, Headers headers = {}) {
  ClientOptions o;
  o.timeout = timeout;
  o.default_headers = std::move(headers);
  return o;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Fault fault(std::string action, std::string path, int status = 500, std::string body = {},
            test::Fault::Headers headers = {}) {
  Fault f;
  f.action = std::move(action);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

class HttpClientTest : public test::PeerServerSuite {
 protected:
  std::string url(const std::string& path) const { return server_->base_url() + path; }
};

TEST_F(HttpClientTest, SendsDefaultHeadersThenOwnHeadersAndBearer) {
  Client client(timed(std::chrono::seconds(10), {{"x-client-type", "DESKTOP"}}));
  Request req;
  req.url = url("/api/v1/");
  req.headers = {{"X-Trace", "abc"}};
  req.bearer = "secret-token";
  auto resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_THAT(resp->body, HasSubstr("kelvaro-dev-server"));
  EXPECT_EQ(resp->header("content-type"), "application/json");

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("x-client-type"), "DESKTOP");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret-token");
  EXPECT_FALSE(reqs[0].header("expect"));
  const auto names = reqs[0].header_names();
  const auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("x-client-type"), pos("x-trace"));
}

// One Accept header goes out: the caller's when it names one (the update feed asks for JSON), else any type.
TEST_F(HttpClientTest, TheCallersAcceptReplacesTheDefault) {
  for (const bool own : {false, true}) {
    server_->reset();
    Request req = get(url("/api/v1/"));
    if (own) req.headers = {{"Accept", "application/json"}};
    ASSERT_TRUE(Client(timed(std::chrono::seconds(10))).send(req));
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> accepts;
    for (const auto& [name, value] : reqs[0].headers) {
      if (name == "accept" || name == "Accept") accepts.push_back(value);
    }
    EXPECT_EQ(accepts, std::vector<std::string>{own ? "application/json" : "*/*"}) << own;
  }
}

TEST_F(HttpClientTest, JsonBodyGoesOutByteForByte) {
  Client client;
  const std::string body = R"({"zeta":1,"alpha":"two","nested":{"b":true,"a":null}})";
  auto resp = client.send(Request::json(Method::Post, url("/api/v1/echo"), body));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 404);  // no such route; the request is what counts here
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("content-length"), std::to_string(body.size()));
}

TEST_F(HttpClientTest, MultipartKeepsPartOrderNamesAndTypes) {
  Client client;
  Request req;
  req.method = Method::Post;
  req.url = url("/api/v1/upload");
  static const char kRaw[] = "\x00\xff\x10jpeg\r\n--x";
  const std::string binary(kRaw, sizeof kRaw - 1);
  req.multipart = std::vector<MultipartPart>{
      {"file", binary, std::string("shot.jpg"), std::string("image/jpeg")},
      {"deviceId", "dev-1", std::nullopt, std::nullopt},
      {"activityPercent", "-5", std::nullopt, std::nullopt},
  };
  auto resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error().message;
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto ct = reqs[0].header("content-type").value_or("");
  ASSERT_THAT(ct, StartsWith("multipart/form-data; boundary="));
  const std::string boundary = ct.substr(ct.find('=') + 1);
  const std::string& b = reqs[0].body;
  const auto file_at = b.find(
      "Content-Disposition: form-data; name=\"file\"; filename=\"shot.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      binary + "\r\n--" + boundary);
  const auto device_at = b.find("Content-Disposition: form-data; name=\"deviceId\"\r\n\r\ndev-1\r\n");
  const auto pct_at = b.find("Content-Disposition: form-data; name=\"activityPercent\"\r\n\r\n-5\r\n");
  ASSERT_NE(file_at, std::string::npos) << b;
  ASSERT_NE(device_at, std::string::npos) << b;
  ASSERT_NE(pct_at, std::string::npos) << b;
  EXPECT_LT(file_at, device_at);
  EXPECT_LT(device_at, pct_at);
}

TEST_F(HttpClientTest, RefusalKeepsStatusAndBody) {
  server_->add_fault(fault("status", "/api/v1/x", 418, "{\"code\":\"TEAPOT\"}"));
  auto resp = Client().send(get(url("/api/v1/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 418);
  EXPECT_FALSE(resp->success());
  EXPECT_EQ(resp->body, "{\"code\":\"TEAPOT\"}");
  EXPECT_FALSE(resp->body_error);
}

TEST_F(HttpClientTest, TransportFailuresBeginWithErrorSendingRequest) {
  struct Case {
    const char* name;
    const char* action;
    const char* must_contain;
  };
  const Case cases[] = {
      {"stalled server ends in the time-out", "stall", "timed out"},
      {"dropped connection", "drop", "error sending request"},
      {"reply lost after the server accepted", "lose_reply", "error sending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    server_->add_fault(fault(c.action, "/api/v1/slow"));
    Client client(timed(std::chrono::milliseconds(400)));
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.send(get(url("/api/v1/slow")));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message, StartsWith("error sending request for url (" + url("/api/v1/slow") + "): "));
    EXPECT_THAT(resp.error().message, HasSubstr(c.must_contain));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(HttpClientTest, PerRequestTimeoutReplacesTheClients) {
  server_->add_fault(fault("stall", "/api/v1/slow"));
  Client client(timed(std::chrono::seconds(60)));
  Request req = get(url("/api/v1/slow"));
  req.timeout = std::chrono::milliseconds(300);
  auto resp = client.send(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, HasSubstr("timed out"));
}

TEST_F(HttpClientTest, RefusedConnectionCarriesTheOsError) {
  // A port that was just free: bind nothing there.
  auto resp = Client(timed(std::chrono::seconds(5))).send(get("http://127.0.0.1:1/api/v1"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, StartsWith("error sending request for url (http://127.0.0.1:1/api/v1): "));
  EXPECT_THAT(resp.error().message, HasSubstr("Connection refused (os error 111)"));
}

// A test program keeps every connection on loopback: an address outside 127.0.0.0/8 and ::1 is refused before any
// connect, whether the URL, a redirect or the proxy names it. (0.0.0.0 reaches this machine on Linux, so even a
// client without the guard would not leave it here.)
TEST_F(HttpClientTest, ConnectionsOutsideLoopbackAreRefused) {
  const std::string outside = "0.0.0.0:" + std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"the URL", "http://" + outside + "/api/v1/", ""},
      {"a redirect", url("/api/v1/away"), ""},
      {"the proxy", url("/api/v1/"), "http://" + outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    server_->add_fault(fault("status", "/api/v1/away", 307, "", {{"Location", "https://" + outside + "/api/v1/"}}));
    ClientOptions options = timed(std::chrono::seconds(5));
    options.proxy = c.proxy;
    auto resp = Client(options).send(get(c.url));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message,
                HasSubstr("connecting to 0.0.0.0 is not allowed here: this program reaches only loopback addresses "
                          "(127.0.0.0/8, ::1)"));
    for (const auto& r : server_->requests()) EXPECT_EQ(r.path, "/api/v1/away");
  }
  // Loopback itself, any address of it, stays open.
  EXPECT_TRUE(Client(timed(std::chrono::seconds(5))).send(get(url("/api/v1/"))));
  auto other = Client(timed(std::chrono::seconds(5))).send(get("http://127.0.0.2:1/"));
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message, HasSubstr("Connection refused"));
}

TEST_F(HttpClientTest, BodyLostAfterTheHeadIsReportedOnTheResponse) {
  server_->add_fault(fault("cut_body", "/api/v1/cut", 200, "{\"partial\":"));
  auto resp = Client(timed(std::chrono::seconds(5))).send(get(url("/api/v1/cut")));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(resp->body_error);
  EXPECT_FALSE(resp->body_error->empty());
}

TEST_F(HttpClientTest, RedirectToPlainHttpIsRefused) {
  server_->add_fault(fault("status", "/api/v1/moved", 302, "", {{"Location", url("/api/v1/")}}));
  Request req = get(url("/api/v1/moved"));
  req.bearer = "t";
  auto resp = Client(timed(std::chrono::seconds(5))).send(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, StartsWith("error sending request"));
  EXPECT_THAT(resp.error().message, HasSubstr("not https refused"));
  EXPECT_EQ(server_->requests().size(), 1u);  // the location was never requested
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  Request req = get(url("/api/v1/"));
  req.bearer = "abc\r\nX-Injected: 1";
  auto resp = Client().send(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, StartsWith("error sending request"));
  EXPECT_THAT(resp.error().message, ::testing::Not(HasSubstr("abc")));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTest, DownloadStreamsTheBodyWithProgress) {
  const std::string payload(300 * 1024, 'k');
  server_->add_fault(fault("status", "/feed/pkg", 200, payload));
  std::string got;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool monotonic = true;
  auto resp = Client().download(
      get(url("/feed/pkg")),
      [&](std::string_view chunk) {
        got.append(chunk);
        return true;
      },
      [&](std::uint64_t now, std::uint64_t all) {
        monotonic = monotonic && now >= last;
        last = now;
        total = all;
      });
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last, payload.size());
  EXPECT_EQ(total, payload.size());
}

TEST_F(HttpClientTest, DownloadRefusalAndStopByReceiver) {
  server_->add_fault(fault("status", "/feed/missing", 404, "nope"));
  bool sink_called = false;
  auto refused = Client().download(get(url("/feed/missing")), [&](std::string_view) {
    sink_called = true;
    return true;
  });
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "nope");
  EXPECT_FALSE(sink_called);

  server_->add_fault(fault("status", "/feed/big", 200, std::string(200000, 'x')));
  auto stopped = Client().download(get(url("/feed/big")), [](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "download stopped by the receiver");
}

TEST(HttpTls, SelfSignedServerIsRefused) {
  test::TempDir dir;
  const auto [cert, key] = test::make_self_signed_cert(dir.path());
  test::PeerOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  PeerServer tls_server(options);
  Request req = get(tls_server.api_root() + "/");
  req.bearer = "never-sent";
  auto resp = Client(timed(std::chrono::seconds(10))).send(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, StartsWith("error sending request for url (https://127.0.0.1:"));
  EXPECT_THAT(resp.error().message, HasSubstr("certificate"));
  EXPECT_TRUE(tls_server.requests().empty());
}

// The roots are read once and kept, so each peer is asked twice: the second connection must be judged by the kept
// roots exactly as the first was. When the roots change, the next connection is judged by the new ones, even on a
// handle whose connections used the old.
TEST(HttpTls, PeerAndHostAreVerifiedOnEveryRequest) {
  test::TempDir dir;
  const auto trusted = test::make_test_ca(dir.path(), "trusted");
  const auto other = test::make_test_ca(dir.path(), "other");
  struct Case {
    std::string name;
    const test::CertFiles* roots;
    const test::CertFiles* issuer;
    std::string san;
    const char* refusal;  // null: the request goes through
  };
  const std::vector<Case> cases = {
      {"good", &trusted, &trusted, "IP:127.0.0.1", nullptr},
      {"foreign", &trusted, &other, "IP:127.0.0.1", "unable to get local issuer certificate"},
      {"misnamed", &trusted, &trusted, "DNS:localhost,IP:127.0.0.2", "certificate verify failed (IP address mismatch)"},
      {"issuer no longer trusted", &other, &trusted, "IP:127.0.0.1", "unable to get local issuer certificate"},
  };
  const Client client(timed(std::chrono::seconds(10)));
  for (const auto& c : cases) {
    detail::trust_only_for_tests(c.roots->cert.string());
    const auto cert = test::issue_server_cert(*c.issuer, dir.path(), c.name, c.san);
    PeerServer server({.seed = false, .tls_cert = cert.cert, .tls_key = cert.key});
    for (int attempt = 0; attempt < 2; ++attempt) {
      detail::Pool::shared().clear();  // a new connection, and a new handshake, each time
      Request req = get(server.api_root() + "/");
      req.bearer = "never-sent-to-a-refused-peer";
      auto resp = client.send(req);
      if (c.refusal == nullptr) {
        ASSERT_TRUE(resp) << c.name << ": " << resp.error().message;
        EXPECT_EQ(resp->status, 200) << c.name;
      } else {
        ASSERT_FALSE(resp) << c.name;
        EXPECT_THAT(resp.error().message, StartsWith("error sending request for url (https://127.0.0.1:")) << c.name;
        EXPECT_THAT(resp.error().message, HasSubstr(c.refusal)) << c.name;
      }
    }
    // The peer's own control channel checks the host name too, so only a peer named 127.0.0.1 can tell what reached it.
    if (c.san.starts_with("IP:127.0.0.1")) {
      EXPECT_EQ(server.requests().size(), c.refusal == nullptr ? 2u : 0u) << c.name;
    }
  }
}

TEST(HttpTexts, ReasonPhrasesAndStatusTexts) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(HttpTexts, OsErrorAndDecodeTexts) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(28), "No space left on device (os error 28)");
  EXPECT_EQ(decode_error_text("missing field `role`"), "error decoding response body: missing field `role`");
}

TEST(HttpTexts, EncodeComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d", "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d"},
      {"0F8E2B7C-6A43-4D1E-8C3B-7E9F1A2B3C4D", "0F8E2B7C-6A43-4D1E-8C3B-7E9F1A2B3C4D"},
      {"{0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d}", "%7B0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d%7D"},
      {"../admin", "%2E%2E%2Fadmin"},
      {"a b?c=d&e#f", "a%20b%3Fc%3Dd%26e%23f"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_component(in), out) << in;
}

}  // namespace
}  // namespace kelvaro::http
