// Kept connections: one connection carries the program's requests to the same place one after another, whichever
// Client sends them; a kept connection the server has closed is not used, and a request whose kept connection fails
// before any byte of the reply goes out again on a new one only when repeating it is safe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_proxy.hpp"
#include "peer_server.hpp"
#include "platform/http/client.hpp"
#include "platform/http/roots.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace kelvaro::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ClientOptions via(std::string proxy) {
  ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.proxy = std::move(proxy);
  return o;
}

// A loopback server that answers the first request of each connection ("ok") and then either closes the connection
// at once (`close_after_answer`) or keeps it and closes it, unanswered, at its next request. One connection at a
// time.
class ClosingServer {
 public:
  explicit ClosingServer(bool close_after_answer) : close_after_answer_(close_after_answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingServer() {
    const char c = 0;
    (void)::write(wake_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  bool wait(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return ::poll(p, 2, 10000) > 0 && (p[1].revents & POLLIN) == 0;
  }
  // One request head and its Content-Length body; false when the client went.
  bool read_request(int c, std::string& pending) const {
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      if (!wait(c)) return false;
      char buf[4096];
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  void run() {
    while (wait(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string pending;
      for (int served = 0; read_request(c, pending); ++served) {
        ++requests_;
        if (served == 1) break;
        static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::send(c, kOk.data(), kOk.size(), MSG_NOSIGNAL) < 0 || close_after_answer_) break;
      }
      ::close(c);
    }
  }

  bool close_after_answer_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The calls the program makes one after another to its server (a fetch, a JSON post, a multipart upload, a call
// with a bearer), from different Clients, all ride on one TLS connection: the proxy sees a single CONNECT.
TEST(HttpReuse, OneConnectionCarriesEveryCallToTheSamePlace) {
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir.path(), "reuse");
  const auto cert = test::issue_server_cert(ca, dir.path(), "peer", "IP:127.0.0.1");
  detail::trust_only_for_tests(ca.cert.string());
  test::ScopedEnv env({{"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  test::PeerServer server({.seed = false, .tls_cert = cert.cert, .tls_key = cert.key});
  test::ConnectProxy proxy;

  const Client heartbeat(via(proxy.url()));
  const Client sync(via(proxy.url()));
  Request fetch;
  fetch.url = server.api_root() + "/";
  fetch.bearer = "token-1";
  Request post = Request::json(Method::Post, server.api_root() + "/echo", R"({"entries":[]})");
  post.bearer = "token-1";
  Request upload;
  upload.method = Method::Post;
  upload.url = server.api_root() + "/upload";
  upload.multipart = std::vector<MultipartPart>{{"file", std::string(100000, 'j'), "shot.jpg", "image/jpeg"}};
  for (int round = 0; round < 3; ++round) {
    for (const auto* call : {&fetch, &post, &upload}) {
      auto resp = (round % 2 == 0 ? heartbeat : sync).send(*call);
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_FALSE(resp->body_error);
    }
  }
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(server.requests().size(), 9u);
  // Every request went out whole on the kept connection.
  const auto reqs = server.requests();
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_EQ(reqs[i].header("authorization"), "Bearer token-1");
    } else if (i % 3 == 1) {
      EXPECT_EQ(reqs[i].body, R"({"entries":[]})");
    } else {
      EXPECT_THAT(reqs[i].body, HasSubstr(std::string(100000, 'j')));
    }
  }
}

// A kept connection that the server closed while it waited is left alone: the next request takes a new one and goes
// out once.
TEST(HttpReuse, AConnectionTheServerClosedIsNotUsed) {
  ClosingServer server(/*close_after_answer=*/true);
  const Client client(via(""));
  Request get;
  get.url = server.url("/a");
  for (int i = 1; i <= 2; ++i) {
    auto resp = client.send(get);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(server.connections(), i);
    EXPECT_EQ(server.requests(), i);
  }
}

// A kept connection that fails before any byte of the reply (the server closed it as the request arrived) is
// replaced once for a request that is safe to repeat; a POST is never sent twice, and fails.
TEST(HttpReuse, OnlyASafeRequestIsRepeatedOnANewConnection) {
  ClosingServer server(/*close_after_answer=*/false);
  const Client client(via(""));
  Request get;
  get.url = server.url("/a");
  ASSERT_TRUE(client.send(get));
  auto again = client.send(get);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 3);

  auto posted = client.send(Request::json(Method::Post, server.url("/b"), "{}"));
  ASSERT_FALSE(posted);
  EXPECT_THAT(posted.error().message, StartsWith("error sending request for url (" + server.url("/b") + "): "));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 4);
}

}  // namespace
}  // namespace kelvaro::http
