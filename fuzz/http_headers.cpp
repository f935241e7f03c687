// The HTTP client's reading of a response head (status lines, headers, 1xx and redirects) and body, against a
// loopback server that answers every request with the input's bytes and then closes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/http/client.hpp"

using namespace kelvaro;

namespace {

class RawHttpServer {
 public:
  RawHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    std::thread([this] { run(); }).detach();
  }
  void set_reply(std::string bytes) {
    std::lock_guard lock(mu_);
    reply_ = std::move(bytes);
  }
  std::uint16_t port = 0;

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        reply = reply_;
      }
      std::string_view rest = reply;
      while (!rest.empty()) {
        const auto n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0 || ::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RawHttpServer* server = [] {
    log::set_stdout(false);
    return new RawHttpServer;
  }();
  server->set_reply(std::string(reinterpret_cast<const char*>(data), size));
  const http::Client client(http::ClientOptions{{}, std::chrono::milliseconds(5000)});
  auto sent = client.send(http::Request{.url = "http://127.0.0.1:" + std::to_string(server->port) + "/api/v1/x"});
  if (sent) {
    (void)sent->header("Content-Type");
    (void)sent->header("Retry-After");
  }
  return 0;
}
