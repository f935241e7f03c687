#pragma once
// One connection of the HTTP client: TCP to the server or to a proxy, TLS on top when asked, every step bounded by
// the deadline of the request that uses it. Blocking, and one thread at a time uses a connection; a connection whose
// reply was read whole may be kept in the pool for the next request to the same place. Failures carry detail texts
// without the request's prefix: "Failed to connect to {host} port {port}: {os error}", "operation timed out after {N}
// milliseconds", the TLS texts of roots.hpp, "failed to send the request: {os error}", ...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "platform/base/result.hpp"
#include "platform/http/proxy.hpp"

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

// Looks up a host name's addresses (as address literals); blocking. The system's resolver unless a caller (a test)
// gives its own.
using AddressLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// Why no connection could be made, for each client to word in its own way.
struct DialFailure {
  bool lookup = false;     // the name lookup failed (else the connect)
  bool timed_out = false;  // the step's time ran out
  std::string detail;      // the lookup's or the last address's reason (for a time-out, the deadline's text)
};

class Connection {
 public:
  // TCP to host:port, the one connect of both clients: a name is looked up on a thread of its own, waited for within
  // `connect_by` (and `deadline`); each address the connect guard allows is tried in turn, with an even share of
  // what is left.
  [[nodiscard]] static tl::expected<std::unique_ptr<Connection>, DialFailure> dial(const std::string& host,
                                                                                   std::uint16_t port,
                                                                                   const Deadline& deadline,
                                                                                   const Deadline& connect_by,
                                                                                   const AddressLookup& lookup = {});
  // As `dial`, failing with "Could not resolve host: {host} ({reason})" or "Failed to connect to {host} port {port}:
  // {reason}".
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::string& host, std::uint16_t port,
                                                                const Deadline& deadline, const Deadline& connect_by);
  // A CONNECT tunnel through `proxy` (this connection goes to it) to host:port: the one tunnel of both clients,
  // within the connection's deadline.
  [[nodiscard]] Result<void> tunnel(const Proxy& proxy, const std::string& host, std::uint16_t port);
  // Hands the socket over to a caller with streams of its own (no TLS may have started on it); the connection then
  // has none.
  int release_socket();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TLS to `host` over this connection (directly, or through a proxy's tunnel), its peer verified, on the program's
  // one TLS context.
  [[nodiscard]] Result<void> start_tls(const std::string& host);
  // The deadline of the request that uses the connection now (a kept connection serves one request after another).
  void set_deadline(const Deadline& deadline) { deadline_ = deadline; }
  // Bytes read so far.
  std::uint64_t received() const { return received_; }
  // For a connection that waited unused: whether it can carry a request, that is the server has neither closed it
  // nor sent anything on it (records of TLS's own, such as session tickets, aside). Does not wait.
  bool still_usable();
  // The TLS context the connection was made with (null without TLS).
  SSL_CTX* tls_context() const { return ctx_; }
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
  std::uint64_t received_ = 0;
};

// Connections kept for the next request to the same place: at most one idle connection per key (the server's
// scheme, host and port and the proxy the connection goes through), each for at most `kIdleLimit`, and handed out
// only while it is still usable and was made with the program's current TLS context. Any thread.
class Pool {
 public:
  static constexpr std::chrono::seconds kIdleLimit{90};

  static Pool& shared();
  // The idle connection of `key`, if there is a usable one; it is the caller's until it is put back.
  std::unique_ptr<Connection> take(const std::string& key);
  // Keeps `connection` as the idle one of `key` (one already there is closed).
  void put(const std::string& key, std::unique_ptr<Connection> connection);
  // Idle connections now kept.
  std::size_t idle() const;
  // Closes every idle connection (a benchmark's request without reuse).
  void clear();

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    Deadline::Clock::time_point since;
  };
  // Closes the connections idle for longer than the limit; called with the lock held.
  void sweep(Deadline::Clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, Idle> idle_;
};

}  // namespace kelvaro::http::detail
