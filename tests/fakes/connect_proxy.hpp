#pragma once
// An HTTP proxy on loopback for tests of the HTTP client. For "CONNECT host:port" it answers 200 and relays bytes
// both ways until both sides have closed; for an absolute-form request ("GET http://127.0.0.1:P/path HTTP/1.1") it
// connects to that host, forwards the request in origin form without its Proxy-Authorization, and relays the
// answer. A proxy made with a refusal status answers every request with it and closes instead. It only ever dials
// loopback address literals (anything else gets 502), so a test can never reach off the machine through it.
//
// It records each request head it read (the request line and header lines as sent) and each Proxy-Authorization
// value among them. Every connection has a thread of its own; the destructor ends and joins them all.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvaro::test {

class ConnectProxy {
 public:
  ConnectProxy();
  // Answers every request with `refusal` (for example 407) and closes.
  explicit ConnectProxy(int refusal);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"; with `userinfo` ("user:password", escaped as the caller wants it) in front of the host.
  std::string url(const std::string& userinfo = {}) const;

  // The first line of each request head, in order of arrival.
  std::vector<std::string> request_lines() const;
  // Each request head whole, without its final empty line.
  std::vector<std::string> heads() const;
  // The value of each Proxy-Authorization header seen.
  std::vector<std::string> authorizations() const;
  // The answer a CONNECT that it serves gets from now on, as bytes (by default "HTTP/1.1 200 Connection
  // established" and an empty line).
  void set_tunnel_answer(std::string answer);

 private:
  void start();
  void accept_loop();
  void serve(int client);
  // Reads one request head (at most 64 KiB) and what followed it; false when the client went or sent too much.
  bool read_head(int fd, std::string& head, std::string& rest) const;
  void relay(int client, int upstream) const;

  std::optional<int> refusal_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
  std::vector<std::string> authorizations_;
  std::optional<std::string> tunnel_answer_;
};

}  // namespace kelvaro::test
