// The client against replies no real server sends: framing without end, interim heads without end, statuses out of
// range, codings it cannot read. A loopback server answers every request with the case's bytes and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "raw_ws_server.hpp"

namespace kelvaro::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Eight times the bound of a chunk line and sixteen times that of a head: a reader without the bound reads it whole
// and answers, one with another bound names another size.
constexpr std::size_t kFlood = 1024 * 1024;

// A loopback server that answers its one connection with `head`, then `pattern` again and again for as long as the
// client reads (or, with a `span`, for that long, and then `tail`).
class EndlessWriter {
 public:
  EndlessWriter(std::string head, std::string pattern, std::optional<std::chrono::milliseconds> span = std::nullopt,
                std::string tail = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, head = std::move(head), pattern = std::move(pattern), span, tail = std::move(tail)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const auto until = std::chrono::steady_clock::now() + span.value_or(std::chrono::hours(24));
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
      while (ok && !stop_.load() && std::chrono::steady_clock::now() < until) {
        ok = ::send(c, pattern.data(), pattern.size(), MSG_NOSIGNAL) >= 0;
      }
      if (ok && !tail.empty()) (void)::send(c, tail.data(), tail.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~EndlessWriter() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RawReply : ::testing::Test {
  test::RawWsServer server{/*hold_open=*/false, /*answer_upgrade=*/false};

  Result<Response> send(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ClientOptions options;
    options.timeout = timeout;
    options.proxy = "";
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/x";
    return Client(std::move(options)).send(request);
  }
};

// Each part of a chunked reply's framing is held in a bounded buffer: a mebibyte of chunk size, of chunk extension or
// of trailer is refused once the bound is reached, long before the peer is done (or, for a trailer without end, ever).
TEST_F(RawReply, ChunkFramingIsReadWithinABound) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string flood(kFlood, 'a');
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"chunk size", head + std::string(kFlood, '0') + "5\r\nhello\r\n0\r\n\r\n"},
      {"chunk extension", head + "5;" + flood + "\r\nhello\r\n0\r\n\r\n"},
      {"trailer that ends", head + "5\r\nhello\r\n0\r\nX-Trailer: " + flood + "\r\n\r\n"},
      {"trailer without end", head + "5\r\nhello\r\n0\r\nX-Trailer: " + flood},
      {"extension of the last chunk", head + "5\r\nhello\r\n0;" + flood + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply(c.reply);
    const auto started = std::chrono::steady_clock::now();
    auto resp = send();
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    ASSERT_TRUE(resp->body_error);
    EXPECT_EQ(*resp->body_error, "invalid reply from the server: a chunk line or trailer is larger than 131072 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // A head without end is bounded as before.
  server.set_reply("HTTP/1.1 200 OK\r\nX-Head: " + flood);
  auto head_flood = send();
  ASSERT_FALSE(head_flood);
  EXPECT_THAT(head_flood.error().message, HasSubstr("the reply head is larger than 65536 bytes"));
}

// The total time-out holds while the peer keeps the socket full: interim heads that never end, or a body that never
// ends, are cut at the deadline, not when the peer stops.
TEST_F(RawReply, TheTimeoutHoldsWhileThePeerKeepsSending) {
  // Interim heads for three seconds, then the answer: a client that looks at the deadline only when a read would
  // wait gets that answer, late.
  std::string interim;
  for (int i = 0; i < 1000; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  {
    EndlessWriter heads_server("", interim, std::chrono::seconds(3), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ClientOptions options;
    options.timeout = std::chrono::milliseconds(300);
    options.proxy = "";
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(heads_server.port()) + "/api/v1/x";
    auto heads = Client(std::move(options)).send(request);
    ASSERT_FALSE(heads);
    EXPECT_THAT(heads.error().message, HasSubstr("operation timed out after 300 milliseconds"));
  }

  // A body that never ends, sent as fast as the socket takes it: the download stops at the deadline.
  EndlessWriter endless("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", std::string(64 * 1024, 'x'));
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  options.proxy = "";
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(endless.port()) + "/api/v1/x";
  std::uint64_t got = 0;
  // A client that never looks at the deadline stops here instead, after a few seconds.
  auto sink = [&](std::string_view chunk) {
    got += chunk.size();
    return got < (std::uint64_t{4} << 30);
  };
  auto cut = Client(std::move(options)).download(request, sink);
  ASSERT_TRUE(cut) << cut.error().message;
  ASSERT_TRUE(cut->body_error);
  EXPECT_THAT(*cut->body_error, HasSubstr("operation timed out after 300 milliseconds"));
}

// A status outside 100-599 is no status: neither an interim head to pass over nor a final answer.
TEST_F(RawReply, AStatusOutOfRangeIsAnInvalidReply) {
  for (const char* status : {"000", "099", "600", "999"}) {
    SCOPED_TRACE(status);
    server.set_reply(std::string("HTTP/1.1 ") + status +
                     " Odd\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto resp = send();
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message,
                HasSubstr(std::string("invalid reply from the server: status ") + status + " is not a status"));
  }
}

// Only a lone "chunked" frames a body; a coding the client does not undo would hand its coded bytes on as the body.
TEST_F(RawReply, OnlyALoneChunkedTransferEncodingIsRead) {
  struct Case {
    const char* name;
    std::string headers;
    bool read;
  };
  const std::vector<Case> cases = {
      {"chunked", "Transfer-Encoding: chunked\r\n", true},
      {"chunked in capitals, padded", "Transfer-Encoding:  CHUNKED \r\n", true},
      {"gzip", "Transfer-Encoding: gzip\r\n", false},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"two codings in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n2\r\nok\r\n0\r\n\r\n");
    auto resp = send();
    if (c.read) {
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_EQ(resp->body, "ok");
      EXPECT_FALSE(resp->body_error);
    } else {
      ASSERT_FALSE(resp);
      // Beast's reader refuses some of these itself ("bad Transfer-Encoding").
      EXPECT_THAT(resp.error().message, HasSubstr("invalid reply from the server: "));
      EXPECT_THAT(resp.error().message, HasSubstr("Transfer-Encoding"));
    }
  }
}

// The client frames the request itself: a caller's Host, Content-Length, Transfer-Encoding or Connection would go out
// beside its own, the shape of a smuggled request. Such a request is refused before anything is sent.
TEST_F(RawReply, ACallersFramingHeaderIsRefused) {
  server.set_reply("HTTP/1.1 204 No Content\r\n\r\n");
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "CONNECTION"}) {
    for (const bool as_default : {false, true}) {
      SCOPED_TRACE(std::string(name) + (as_default ? " (default header)" : ""));
      ClientOptions options;
      options.timeout = std::chrono::seconds(5);
      options.proxy = "";
      Request request = Request::json(Method::Post, "http://127.0.0.1:" + std::to_string(server.port()) + "/x", "{}");
      if (as_default) {
        options.default_headers = {{name, "1"}};
      } else {
        request.headers = {{name, "1"}};
      }
      auto resp = Client(std::move(options)).send(request);
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message, StartsWith("error sending request for url ("));
      EXPECT_THAT(resp.error().message,
                  HasSubstr(std::string("header \"") + name + "\" is set by the client, not by a caller"));
    }
  }
  EXPECT_EQ(server.served(), 0);
}

}  // namespace
}  // namespace kelvaro::http
