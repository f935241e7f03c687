#include "platform/http/connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/base/connect_guard.hpp"
#include "platform/base/os_error.hpp"
#include "platform/http/roots.hpp"

namespace kelvaro::http::detail {

Deadline Deadline::sooner(const Deadline& a, const Deadline& b) {
  if (!a.limited()) return b;
  if (!b.limited()) return a;
  return a.at() <= b.at() ? a : b;
}

int Deadline::poll_ms() const {
  if (!at_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

std::string Deadline::timeout_text() const {
  return fmt::format("operation timed out after {} milliseconds", limit_.count());
}

// The file descriptor, and what the TLS layer's reads and writes last met: the layer sees only "no progress".
struct Connection::Socket {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The TLS layer's reads and writes on the socket: send() with MSG_NOSIGNAL, so that a peer that has gone never
// raises SIGPIPE in whatever process runs the client.
struct BioState {
  int fd;
  int* last_errno;
  bool* eof;
};

int state_write(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(b);
  } else {
    *st->last_errno = errno;
  }
  return 0;
}

int state_read(BIO* b, char* data, size_t len, size_t* read) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(st->fd, data, len, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    *st->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  } else {
    *st->last_errno = errno;
  }
  return 0;
}

long state_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int state_destroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvaro socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, state_write);
    BIO_meth_set_read_ex(m, state_read);
    BIO_meth_set_ctrl(m, state_ctrl);
    BIO_meth_set_destroy(m, state_destroy);
    return m;
  }();
  return method;
}

// The OpenSSL error queue's first reason, emptied.
std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : fmt::format("TLS error {:#x}", e);
}

// One name lookup on a thread of its own, so that the wait for it keeps to the deadline; a lookup still running
// then is abandoned (its thread ends whenever the lookup returns, and drops the result).
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> found;
};

struct AddrinfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

using Resolved = tl::expected<std::vector<sockaddr_storage>, DialFailure>;

DialFailure lookup_failure(std::string detail, bool timed_out = false) {
  return DialFailure{.lookup = true, .timed_out = timed_out, .detail = std::move(detail)};
}

// The addresses of an address literal (none when `host` is no literal).
std::vector<sockaddr_storage> literal_addresses(const std::string& host, const std::string& service,
                                                std::vector<socklen_t>& lengths) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  std::vector<sockaddr_storage> out;
  addrinfo* literal = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &literal) != 0) return out;
  std::unique_ptr<addrinfo, AddrinfoFree> own(literal);
  for (const addrinfo* a = literal; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage st{};
    std::memcpy(&st, a->ai_addr, a->ai_addrlen);
    out.push_back(st);
    lengths.push_back(a->ai_addrlen);
  }
  return out;
}

// The system's lookup, as address literals.
Result<std::vector<std::string>> system_addresses(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrinfoFree> own(found);
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = a->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  return out;
}

Resolved resolve(const std::string& host, std::uint16_t port, const Deadline& by, const AddressLookup& given,
                 std::vector<socklen_t>& lengths) {
  const std::string service = std::to_string(port);
  // An address literal needs no lookup.
  if (auto literal = literal_addresses(host, service, lengths); !literal.empty()) return literal;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service, given] {
    Result<std::vector<std::string>> found;
    try {
      found = given ? given(host) : system_addresses(host, service);
    } catch (const std::exception& e) {
      found = fail(e.what());
    }
    std::lock_guard lock(lookup->mu);
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (by.limited()) {
    lookup->cv.wait_until(lock, by.at(), [&] { return lookup->done; });
  } else {
    lookup->cv.wait(lock, [&] { return lookup->done; });
  }
  if (!lookup->done) return tl::unexpected(lookup_failure(by.timeout_text(), true));
  if (!lookup->found) return tl::unexpected(lookup_failure(lookup->found.error().message));
  std::vector<sockaddr_storage> out;
  for (const auto& address : *lookup->found) {
    auto one = literal_addresses(address, service, lengths);
    out.insert(out.end(), one.begin(), one.end());
  }
  if (out.empty()) return tl::unexpected(lookup_failure("no address"));
  return out;
}

}  // namespace

Connection::Connection(std::unique_ptr<Socket> socket, const Deadline& deadline)
    : socket_(std::move(socket)), deadline_(deadline) {}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

tl::expected<std::unique_ptr<Connection>, DialFailure> Connection::dial(const std::string& host, std::uint16_t port,
                                                                        const Deadline& deadline,
                                                                        const Deadline& connect_by,
                                                                        const AddressLookup& lookup) {
  const Deadline by = Deadline::sooner(deadline, connect_by);
  std::vector<socklen_t> lengths;
  auto addresses = resolve(host, port, by, lookup, lengths);
  if (!addresses) return tl::unexpected(addresses.error());
  DialFailure failure{.lookup = false, .timed_out = false, .detail = "no address"};
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto& address = (*addresses)[i];
    if (auto allowed = net::check_connect(reinterpret_cast<const sockaddr*>(&address), lengths[i]); !allowed) {
      failure.detail = allowed.error().message;
      continue;
    }
    auto socket = std::make_unique<Socket>();
    socket->fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket->fd < 0) {
      failure.detail = os_error_text(errno);
      continue;
    }
    // A request's head and its body are written one after the other: with Nagle's algorithm the body would wait
    // for the peer's delayed acknowledgement of the head, some 40 ms for every request that has a body.
    const int no_delay = 1;
    (void)::setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    int err = 0;
    if (::connect(socket->fd, reinterpret_cast<const sockaddr*>(&address), lengths[i]) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // An address that does not answer may not hold up the ones after it: each gets an even share of what is
        // left.
        int ms = by.poll_ms();
        const auto left = static_cast<int>(addresses->size() - i);
        if (ms > 0 && left > 1) ms = std::max(ms / left, 1);
        pollfd p{socket->fd, POLLOUT, 0};
        int ready = 0;
        do {
          ready = ::poll(&p, 1, ms);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          failure.timed_out = by.passed();
          failure.detail = by.passed() ? by.timeout_text() : "no answer";
          if (by.passed()) break;
          continue;
        }
        socklen_t len = sizeof err;
        if (ready < 0 || ::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) return std::unique_ptr<Connection>(new Connection(std::move(socket), deadline));
    failure.timed_out = false;
    failure.detail = os_error_text(err);
  }
  return tl::unexpected(failure);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& host, std::uint16_t port,
                                                     const Deadline& deadline, const Deadline& connect_by) {
  auto dialed = dial(host, port, deadline, connect_by);
  if (dialed) return std::move(*dialed);
  const DialFailure& f = dialed.error();
  if (f.lookup) return fail(fmt::format("Could not resolve host: {} ({})", host, f.detail));
  return fail(fmt::format("Failed to connect to {} port {}: {}", host, port, f.detail));
}

Result<void> Connection::tunnel(const Proxy& proxy, const std::string& host, std::uint16_t port) {
  if (auto sent = write_all(connect_request(proxy, host, port)); !sent) return sent;
  ConnectAnswer answer(proxy);
  for (;;) {
    char chunk[4096];
    auto got = read_some(chunk, std::min(sizeof chunk, answer.room()));
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return fail(answer.closed_text());
    auto stands = answer.take(std::string_view(chunk, *got));
    if (!stands) return tl::unexpected(stands.error());
    if (*stands) return {};
  }
}

int Connection::release_socket() {
  const int fd = socket_->fd;
  socket_->fd = -1;
  return fd;
}

Result<void> Connection::wait(short events) {
  pollfd p{socket_->fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, deadline_.poll_ms());
    if (ready > 0) return {};
    if (ready == 0) return fail(deadline_.timeout_text());
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<void> Connection::start_tls(const std::string& host) {
  auto ctx = shared_client_context();
  if (!ctx) return tl::unexpected(ctx.error());
  ctx_ = *ctx;
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return fail("TLS set-up failed: " + openssl_reason());
  if (auto named = prepare_client_session(ssl_, host); !named) return named;
  const BIO_METHOD* method = socket_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return fail("TLS set-up failed: " + openssl_reason());
  BIO_set_data(bio, new BioState{socket_->fd, &socket_->last_errno, &socket_->eof});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    const int why = SSL_get_error(ssl_, rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (auto ready = wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready) {
        return fail(fmt::format("TLS handshake failed: {}", ready.error().message));
      }
      continue;
    }
    std::string detail;
    if (why == SSL_ERROR_SYSCALL) {
      detail = socket_->last_errno != 0 ? os_error_text(socket_->last_errno) : "the connection closed";
      ERR_clear_error();
    } else {
      detail = openssl_reason();
    }
    return fail(tls_failure_text(ssl_, detail));
  }
}

Result<void> Connection::write_all(std::string_view data) {
  while (!data.empty()) {
    // A peer that keeps taking bytes never makes a write wait: the deadline is looked at before each one.
    if (deadline_.passed()) return fail(deadline_.timeout_text());
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t written = 0;
      const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      const int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (auto ready = wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready) return ready;
        continue;
      }
      const std::string detail =
          why == SSL_ERROR_SYSCALL && socket_->last_errno != 0 ? os_error_text(socket_->last_errno) : openssl_reason();
      return fail("failed to send the request: " + detail);
    }
    const ssize_t n = ::send(socket_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait(POLLOUT); !ready) return ready;
      continue;
    }
    return fail("failed to send the request: " + os_error_text(errno));
  }
  return {};
}

Result<std::size_t> Connection::read_some(char* out, std::size_t size) {
  for (;;) {
    // Likewise a peer that keeps the socket full never makes a read wait.
    if (deadline_.passed()) return fail(deadline_.timeout_text());
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl_, out, size, &got);
      if (rc == 1) {
        received_ += got;
        return got;
      }
      const int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (auto ready = wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready)
          return tl::unexpected(ready.error());
        continue;
      }
      if (why == SSL_ERROR_ZERO_RETURN) return 0;
      // A peer that closes without TLS's own close message ends the stream all the same; the reply's framing
      // (its length, or its last chunk) tells whether it was whole.
      if (socket_->eof) {
        ERR_clear_error();
        return 0;
      }
      const std::string detail =
          why == SSL_ERROR_SYSCALL && socket_->last_errno != 0 ? os_error_text(socket_->last_errno) : openssl_reason();
      return fail("failed to read the reply: " + detail);
    }
    const ssize_t n = ::recv(socket_->fd, out, size, 0);
    if (n >= 0) {
      received_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait(POLLIN); !ready) return tl::unexpected(ready.error());
      continue;
    }
    return fail("failed to read the reply: " + os_error_text(errno));
  }
}

bool Connection::still_usable() {
  pollfd p{socket_->fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return true;  // quiet: open, and nothing unasked for
  if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0 || ssl_ == nullptr) return false;
  // What waits may be records of TLS's own; anything the application would read, or the end, rules it out.
  ERR_clear_error();
  char c = 0;
  std::size_t got = 0;
  const int rc = SSL_peek_ex(ssl_, &c, 1, &got);
  const int why = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  return rc != 1 && why == SSL_ERROR_WANT_READ && !socket_->eof;
}

Pool& Pool::shared() {
  // Never destroyed: a request on another thread as the process ends must not find it gone.
  static Pool* pool = new Pool;
  return *pool;
}

std::unique_ptr<Connection> Pool::take(const std::string& key) {
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mu_);
    sweep(Deadline::Clock::now());
    const auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    found = std::move(it->second.connection);
    idle_.erase(it);
  }
  if (!found->still_usable()) return nullptr;
  if (SSL_CTX* made_with = found->tls_context()) {
    // The roots were read again since (or changed in a test): the connection was judged by the old ones.
    auto current = shared_client_context();
    if (!current) return nullptr;
    SSL_CTX_free(*current);
    if (*current != made_with) return nullptr;
  }
  return found;
}

void Pool::put(const std::string& key, std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> replaced;
  std::lock_guard lock(mu_);
  const auto now = Deadline::Clock::now();
  sweep(now);
  auto& slot = idle_[key];
  replaced = std::move(slot.connection);
  slot.connection = std::move(connection);
  slot.since = now;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::clear() {
  std::map<std::string, Idle> closing;
  std::lock_guard lock(mu_);
  closing.swap(idle_);
}

void Pool::sweep(Deadline::Clock::time_point now) {
  std::erase_if(idle_, [&](const auto& entry) { return now - entry.second.since >= kIdleLimit; });
}

}  // namespace kelvaro::http::detail
