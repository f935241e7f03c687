#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace kelvaro::test {
namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;

// Waits until `fd` is ready for `events` or the wake pipe is readable; true for `fd`.
bool ready(int fd, short events, int wake) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p[1].revents & POLLIN) == 0 && (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Every socket is non-blocking, so that a peer that stops reading cannot hold a thread past the destructor.
bool send_all(int fd, std::string_view bytes, int wake) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!ready(fd, POLLOUT, wake)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "Connection established";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    default:
      return "Refused";
  }
}

std::string answer(int status) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (status == 407) a += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
  if (status != 200) a += "Content-Length: 0\r\nConnection: close\r\n";
  return a + "\r\n";
}

// host:port, the host of an IPv6 literal in brackets.
bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host, std::uint16_t& port) {
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  port = default_port;
  if (port_text.empty()) return !host.empty() && port != 0;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return !host.empty();
}

// A connection to a loopback address literal, or -1.
int dial(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  const auto* a = found;
  const bool loopback =
      (a->ai_family == AF_INET &&
       (ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127) ||
      (a->ai_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr));
  if (loopback) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) set_nonblocking(fd);
  return fd;
}

std::vector<std::string_view> lines_of(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

bool is_header(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

ConnectProxy::ConnectProxy() {
  start();
}

ConnectProxy::ConnectProxy(int refusal) : refusal_(refusal) {
  start();
}

void ConnectProxy::set_tunnel_answer(std::string answer) {
  std::lock_guard lock(mu_);
  tunnel_answer_ = std::move(answer);
}

void ConnectProxy::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("proxy: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // The wake pipe is never read: once written, every wait of every thread returns.
  const char c = 0;
  (void)!::write(wake_[1], &c, 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ConnectProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& h : heads_) out.push_back(h.substr(0, h.find("\r\n")));
  return out;
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

void ConnectProxy::accept_loop() {
  while (ready(listen_fd_, POLLIN, wake_[0])) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

bool ConnectProxy::read_head(int fd, std::string& head, std::string& rest) const {
  std::string got;
  char buf[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = got.substr(0, end);
      rest = got.substr(end + 4);
      return true;
    }
    if (got.size() > kHeadLimit) return false;
    if (!ready(fd, POLLIN, wake_[0])) return false;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  std::string rest;
  if (!read_head(client, head, rest)) return;
  const auto lines = lines_of(head);
  {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
    for (const auto line : lines) {
      if (is_header(line, "proxy-authorization")) authorizations_.push_back(trimmed(line.substr(20)));
    }
  }
  // Sends a status of our own, then takes what the client still sends until it closes, so that no reset cuts the
  // answer short.
  const auto refuse = [&](int status) {
    if (!send_all(client, answer(status), wake_[0])) return;
    ::shutdown(client, SHUT_WR);
    char buf[4096];
    while (ready(client, POLLIN, wake_[0])) {
      const auto n = ::recv(client, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  };
  if (refusal_) return refuse(*refusal_);

  const std::string_view request_line = lines.front();
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return refuse(400);
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  std::string host;
  std::uint16_t port = 0;

  if (method == "CONNECT") {
    if (!split_authority(target, 0, host, port)) return refuse(400);
    const int upstream = dial(host, port);
    if (upstream < 0) return refuse(502);
    std::string established;
    {
      std::lock_guard lock(mu_);
      established = tunnel_answer_.value_or(answer(200));
    }
    if (send_all(client, established, wake_[0]) && send_all(upstream, rest, wake_[0])) relay(client, upstream);
    ::close(upstream);
    return;
  }

  constexpr std::string_view kHttp = "http://";
  if (!target.starts_with(kHttp)) return refuse(400);
  const std::string_view after = target.substr(kHttp.size());
  const auto path_at = after.find_first_of("/?");
  if (!split_authority(after.substr(0, path_at), 80, host, port)) return refuse(400);
  std::string path = path_at == std::string_view::npos ? "/" : std::string(after.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");
  std::string forwarded = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!is_header(lines[i], "proxy-authorization")) forwarded += std::string(lines[i]) + "\r\n";
  }
  forwarded += "\r\n";
  const int upstream = dial(host, port);
  if (upstream < 0) return refuse(502);
  if (send_all(upstream, forwarded + rest, wake_[0])) relay(client, upstream);
  ::close(upstream);
}

void ConnectProxy::relay(int client, int upstream) const {
  // Each direction runs until its sender closes; its end is then passed on (half-close), so that neither side
  // loses bytes the other had still to send.
  struct Direction {
    int from;
    int to;
  };
  Direction dirs[2] = {{client, upstream}, {upstream, client}};
  char buf[16 * 1024];
  while (dirs[0].from >= 0 || dirs[1].from >= 0) {
    pollfd p[3] = {{dirs[0].from, POLLIN, 0}, {dirs[1].from, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[2].revents & POLLIN) != 0) return;
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      if (d.from < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const auto n = ::recv(d.from, buf, sizeof buf, 0);
      if (n > 0) {
        if (!send_all(d.to, std::string_view(buf, static_cast<std::size_t>(n)), wake_[0])) return;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::shutdown(d.to, SHUT_WR);
        d.from = -1;
      }
    }
  }
}

}  // namespace kelvaro::test
