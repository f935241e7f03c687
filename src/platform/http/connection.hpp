#pragma once
// One connection of the HTTP client: TCP to the server or to a proxy, TLS on top when asked, every step bounded by
// the request's deadline. Blocking, and one thread at a time uses a connection. Failures carry detail texts without
// the request's prefix: "Failed to connect to {host} port {port}: {os error}", "operation timed out after {N}
// milliseconds", the TLS texts of roots.hpp, "failed to send the request: {os error}", ...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/base/result.hpp"

namespace kelvaro::http::detail {

// The point by which a request (or a step of it) must be done.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;  // no limit
  explicit Deadline(std::chrono::milliseconds limit) : at_(Clock::now() + limit), limit_(limit) {}

  // The earlier of the two.
  static Deadline sooner(const Deadline& a, const Deadline& b);

  bool limited() const { return at_.has_value(); }
  Clock::time_point at() const { return *at_; }
  // Milliseconds left, for poll(): -1 without a limit, 0 once passed.
  int poll_ms() const;
  bool passed() const { return at_ && Clock::now() >= *at_; }
  // "operation timed out after {N} milliseconds"
  std::string timeout_text() const;

 private:
  std::optional<Clock::time_point> at_;
  std::chrono::milliseconds limit_{0};
};

class Connection {
 public:
  // TCP to host:port; a name is resolved first, and each of its addresses is tried in turn within `connect_by`.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::string& host, std::uint16_t port,
                                                                const Deadline& deadline, const Deadline& connect_by);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TLS to `host` over this connection (directly, or through a proxy's tunnel), its peer verified.
  [[nodiscard]] Result<void> start_tls(const std::string& host);
  [[nodiscard]] Result<void> write_all(std::string_view data);
  // At most `size` bytes; 0 at the end of the stream.
  [[nodiscard]] Result<std::size_t> read_some(char* out, std::size_t size);

 private:
  struct Socket;
  Connection(std::unique_ptr<Socket> socket, const Deadline& deadline);
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT) or the deadline passes.
  [[nodiscard]] Result<void> wait(short events);

  std::unique_ptr<Socket> socket_;
  Deadline deadline_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace kelvaro::http::detail
