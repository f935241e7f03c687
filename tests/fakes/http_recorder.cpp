#include "http_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kelvaro::test {

HttpRecorder::HttpRecorder() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("HttpRecorder: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpRecorder::~HttpRecorder() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
  ::close(listen_fd_);
}

std::vector<HttpRecorder::Request> HttpRecorder::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpRecorder::wait_for(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

void HttpRecorder::set_route(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{status, std::move(body), std::move(content_type), true};
}

void HttpRecorder::set_route_without_length(const std::string& path, int status, std::string body,
                                            std::string content_type) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{status, std::move(body), std::move(content_type), false};
}

void HttpRecorder::set_route_cut(const std::string& path, int status, std::string body, std::size_t missing) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{status, std::move(body), "application/json", true, missing};
}

void HttpRecorder::serve() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    HttpRecorder::Request req;
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    for (;;) {
      pollfd cp{fd, POLLIN, 0};
      if (::poll(&cp, 1, 5000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::size_t line_end = data.find("\r\n");
        const std::string request_line = data.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
          const auto eol = data.find("\r\n", pos);
          const std::string line = data.substr(pos, eol - pos);
          const auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers[name] = value;
          }
          pos = eol + 2;
        }
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
          content_length = std::stoul(it->second);
        }
      }
      if (data.size() >= header_end + 4 + content_length) break;
    }
    if (header_end != std::string::npos) {
      req.body = data.substr(header_end + 4, content_length);
      Route route{200, "{}", "application/json", true};
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(req.target); it != routes_.end()) route = it->second;
      }
      std::string reply =
          "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Type: " + route.content_type +
          (route.with_length ? "\r\nContent-Length: " + std::to_string(route.body.size() + route.missing) : "") +
          "\r\nConnection: close\r\n\r\n" + route.body;
      std::size_t off = 0;
      while (off < reply.size()) {
        const ssize_t w = ::write(fd, reply.data() + off, reply.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(req));
      }
      cv_.notify_all();
    }
    ::close(fd);
  }
}

}  // namespace kelvaro::test
