#include "raw_ws_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <vector>

namespace kelvaro::test {
namespace {

std::string accept_key(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Waits until `fd` or the wake pipe is readable, at most `ms`; true for `fd`.
bool readable(int fd, int wake, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p[1].revents & POLLIN) == 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string ws_frame_header(std::uint8_t opcode, std::uint64_t length) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    f += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return f;
}

std::string ws_frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  std::string f = ws_frame_header(opcode, payload.size());
  if (!masked) return f + std::string(payload);
  f[1] = static_cast<char>(f[1] | 0x80);
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

RawWsServer::RawWsServer(bool hold_open, bool answer_upgrade) : hold_open_(hold_open), answer_upgrade_(answer_upgrade) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

RawWsServer::~RawWsServer() {
  const char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawWsServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/socket.io/";
}

void RawWsServer::set_reply(std::string bytes) {
  std::lock_guard lock(mu_);
  reply_ = std::move(bytes);
}

void RawWsServer::run() {
  std::vector<int> held;
  while (readable(listen_fd_, wake_[0], -1)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    if (hold_open_) {
      held.push_back(fd);  // read nothing more and never close: the client has to let go by itself
    } else {
      ::close(fd);
    }
  }
  for (int fd : held) ::close(fd);
}

void RawWsServer::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!readable(fd, wake_[0], 5000)) return;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string key;
  const auto head_end = request.find("\r\n\r\n") + 2;
  for (std::size_t at = 0; at < head_end;) {
    const auto end = request.find("\r\n", at);
    const std::string_view line(request.data() + at, end - at);
    constexpr std::string_view kName = "sec-websocket-key:";
    if (line.size() > kName.size() && ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      key = std::string(line.substr(kName.size()));
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    }
    at = end + 2;
  }
  std::string reply;
  {
    std::lock_guard lock(mu_);
    reply = reply_;
  }
  std::string head;
  if (answer_upgrade_) {
    head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_key(key) + "\r\n\r\n";
  }
  if (!send_all(fd, head + reply)) return;
  ++served_;
  if (hold_open_) return;
  // End our side, then take whatever the client still sends until it closes, so no reset cuts our bytes short.
  ::shutdown(fd, SHUT_WR);
  while (readable(fd, wake_[0], 5000)) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
}

}  // namespace kelvaro::test
