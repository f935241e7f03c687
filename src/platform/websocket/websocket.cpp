// The one translation unit that instantiates Beast (plain and TLS): it compiles slowly, so nothing else includes it.
#include "platform/websocket/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http/connection.hpp"
#include "platform/http/desktop_proxy.hpp"
#include "platform/http/proxy.hpp"
#include "platform/http/roots.hpp"
#include "platform/http/url.hpp"

namespace kelvaro::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Runs `on_expiry` when `limit` passes before the watchdog goes away. The timer shares the task's strand, so the
// expiry handler never runs while the task touches what it cancels, and a disarmed watchdog's late handler does
// nothing.
class Watchdog {
 public:
  Watchdog(const rt::Executor& ex, rt::Duration limit, std::function<void()> on_expiry)
      : s_(std::make_shared<State>(ex)) {
    s_->on_expiry = std::move(on_expiry);
    s_->timer.expires_after(limit);
    s_->timer.async_wait([s = s_](error_code ec) {
      if (ec || s->disarmed) return;
      s->fired = true;
      s->on_expiry();
    });
  }
  ~Watchdog() {
    s_->disarmed = true;
    s_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return s_->fired; }

 private:
  struct State {
    explicit State(const rt::Executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool fired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> s_;
};

// The TCP socket of a connection: a type of its own so that the last step of ending a session is ours (below), and
// so that the upgrade reads within a budget: Beast reads the server's answer (its head, a body, a trailer) without a
// bound of its own.
class Socket : public tcp::socket {
 public:
  using tcp::socket::socket;

  // While a budget is set, reads take at most that many bytes from the server in all; a read past it fails, and
  // `over_budget` then holds.
  void limit_reads(std::size_t budget) {
    budget_ = budget;
    over_ = false;
  }
  void unlimit_reads() { budget_.reset(); }
  bool over_budget() const { return over_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          if (!budget_) {
            tcp::socket::async_read_some(b, std::move(handler));
          } else if (*budget_ == 0) {
            over_ = true;
            asio::post(ex, beast::bind_front_handler(std::move(handler), error_code(asio::error::message_size),
                                                     std::size_t{0}));
          } else {
            tcp::socket::async_read_some(
                beast::buffers_prefix(*budget_, b),
                asio::bind_executor(ex, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                  if (budget_) *budget_ -= std::min(*budget_, n);
                  std::move(h)(ec, n);
                }));
          }
        },
        token, buffers);
  }

 private:
  std::optional<std::size_t> budget_;
  bool over_ = false;
};

// The most the server's answer to the upgrade may take, in bytes as they arrive (TLS records included).
constexpr std::size_t kUpgradeAnswerLimit = 64 * 1024;

// Beast ends a session (after the peer's close frame, or after a frame that breaks the protocol, such as a masked
// frame, invalid UTF-8 or a bad close code) by sending its close frame and then waiting until the peer closes TCP,
// or answers the TLS close_notify. A peer that never does would hold the read for ever, and cancelling the socket
// does not end that wait. By then this side has nothing more to say, so the socket closes at once and the read
// completes with the reason the session ended.
template <class Handler>
void async_teardown(beast::role_type, Socket& socket, Handler&& handler) {
  error_code ignored;
  socket.close(ignored);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<Socket>& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Everything one read needs to outlive the connection's frame: the timer re-arms itself while control frames keep
// arriving, and closes the socket when a whole period passed without any.
struct ReadWatch {
  explicit ReadWatch(const rt::Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  rt::Duration timeout{};
  std::uint64_t seen = 0;
  bool done = false;
  bool fired = false;
};

template <class Stream>
class BeastConnection final : public Connection {
 public:
  template <class... Args>
  explicit BeastConnection(std::size_t max_message, std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...), max_message_(max_message) {
    // Beast checks each frame's announced length against this before it reads the payload.
    ws_.read_message_max(max_message);
  }

  websocket::stream<Stream>& ws() { return ws_; }
  Socket& socket() { return beast::get_lowest_layer(ws_); }

  void watch_control_frames() {
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { ++controls_; });
  }

  rt::Task<Result<void>> send_text(std::string text) override {
    ws_.text(true);
    auto op = ws_.async_write(asio::buffer(text), kTuple);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  rt::Task<Message> next(rt::Duration timeout) override {
    auto ex = co_await asio::this_coro::executor;
    auto watch = std::make_shared<ReadWatch>(ex);
    watch->timeout = timeout;
    watch->seen = controls_;
    arm(watch);
    beast::flat_buffer buffer;
    auto op = ws_.async_read(buffer, kTuple);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    watch->done = true;
    watch->timer.cancel();
    if (watch->fired) co_return Message{Message::Kind::Timeout, {}};
    if (!ec) {
      if (!ws_.got_text()) co_return Message{Message::Kind::Binary, {}};
      co_return Message{Message::Kind::Text, beast::buffers_to_string(buffer.data())};
    }
    if (ec == websocket::error::closed) co_return Message{Message::Kind::Close, {}};
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Message{Message::Kind::End, {}};
    if (ec == websocket::error::message_too_big) {
      co_return Message{Message::Kind::Error, fmt::format("message larger than {} bytes refused", max_message_)};
    }
    co_return Message{Message::Kind::Error, ec.message()};
  }

 private:
  void arm(const std::shared_ptr<ReadWatch>& watch) {
    watch->timer.expires_after(watch->timeout);
    watch->timer.async_wait([this, watch](error_code ec) {
      if (ec || watch->done) return;
      if (controls_ != watch->seen) {
        watch->seen = controls_;
        arm(watch);
        return;
      }
      watch->fired = true;
      // Closed, not cancelled: whatever step the read is in ends with it.
      error_code ignored;
      socket().close(ignored);
    });
  }

  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the TLS stream that uses it
  websocket::stream<Stream> ws_;
  std::size_t max_message_;
  std::uint64_t controls_ = 0;
};

using PlainConnection = BeastConnection<Socket>;
using TlsConnection = BeastConnection<asio::ssl::stream<Socket>>;

// One blocking step (a name lookup, the desktop's proxy settings) on its own thread. The waiting task sleeps until
// the thread wakes it or the limit passes; a step still running then is abandoned (its thread ends whenever the step
// returns, and its result is dropped). The thread keeps nothing of the runtime's: it reaches the task's timer only
// while the task waits, through the runtime's wake gate, so a step that outlives the runtime (tests end theirs)
// leaves it alone.
template <class T>
struct BlockingWait {
  std::mutex mu;
  bool done = false;
  const rt::Executor* executor = nullptr;  // the task's strand, while it waits: the wake-up runs there
  asio::steady_timer* timer = nullptr;     // likewise
  Result<T> found;
};

// `step`'s result, or nothing when it did not return within `limit`.
template <class T>
rt::Task<std::optional<Result<T>>> on_own_thread(std::function<Result<T>()> step, std::chrono::milliseconds limit) {
  const rt::Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto wait = std::make_shared<BlockingWait<T>>();
  wait->executor = &ex;
  wait->timer = &timer;
  struct Abandon {
    BlockingWait<T>& wait;
    ~Abandon() {
      std::lock_guard lock(wait.mu);
      wait.executor = nullptr;
      wait.timer = nullptr;
    }
  } abandon{*wait};
  std::thread([wait, gate = rt::wake_gate(ex), step = std::move(step)] {
    Result<T> found;
    try {
      found = step();
    } catch (const std::exception& e) {
      found = fail(e.what());
    }
    std::lock_guard lock(wait->mu);
    wait->found = std::move(found);
    wait->done = true;
    if (wait->executor == nullptr) return;
    gate->run([&] {
      asio::post(*wait->executor, [wait] {
        std::lock_guard l(wait->mu);
        if (wait->timer != nullptr) wait->timer->cancel();
      });
    });
  }).detach();
  auto waiting = timer.async_wait(kTuple);
  auto [ec] = co_await std::move(waiting);
  (void)ec;
  std::lock_guard lock(wait->mu);
  if (!wait->done) co_return std::nullopt;
  co_return std::optional<Result<T>>(std::move(wait->found));
}

// The proxy the program's HTTP requests to the same place take (an https one for wss, an http one for ws); none when
// neither the environment nor the desktop names one, or NO_PROXY names this host. The desktop's settings may take a
// while: they are asked off the runtime's threads, within `limit`.
rt::Task<Result<std::optional<http::Proxy>>> proxy_for(const Endpoint& ep, std::chrono::milliseconds limit) {
  http::Url as_http;
  as_http.scheme = ep.tls ? "https" : "http";
  as_http.host = ep.host;
  as_http.port = ep.port;
  as_http.authority = ep.host_header;
  as_http.target = ep.target;
  std::optional<Result<std::string>> setting;
  if (http::no_proxy_matches(http::no_proxy_from_environment(), ep.host)) {
    setting = std::string();
  } else if (auto named = http::proxy_from_environment(as_http); !named.empty()) {
    setting = std::move(named);
  } else {
    const auto asking = std::min(limit, http::kDesktopProxyLimit);
    // The lookup keeps to its own limit; the wait for it allows a little more for the thread's hand-over.
    auto waiting =
        on_own_thread<std::string>([as_http, asking] { return http::desktop_proxy_setting(as_http, asking); },
                                   asking + std::chrono::milliseconds(500));
    setting = co_await std::move(waiting);
    if (!setting) {
      co_return fail(fmt::format("the desktop's proxy settings gave no answer within {}", seconds_text(asking)));
    }
  }
  if (!*setting) co_return tl::unexpected(setting->error());
  co_return http::parse_proxy(**setting);
}

// The HTTP client's connect (and tunnel), worded as the socket's: "name resolution of {host} timed out after {N}s",
// "cannot resolve {host}: {reason}", "TCP connect to {host:port} timed out after {N}s" or "TCP connect to
// {host:port} failed: {reason}".
Result<std::unique_ptr<http::detail::Connection>> dial(const Endpoint& to, std::chrono::milliseconds limit,
                                                       const Lookup& lookup) {
  using http::detail::Deadline;
  const Deadline by(limit);
  http::detail::AddressLookup literals;
  if (lookup) {
    literals = [lookup](const std::string& host) -> Result<std::vector<std::string>> {
      auto found = lookup(host);
      if (!found) return tl::unexpected(found.error());
      std::vector<std::string> out;
      for (const auto& a : *found) out.push_back(a.to_string());
      return out;
    };
  }
  auto dialed = http::detail::Connection::dial(to.host, to.port, by, by, literals);
  if (dialed) return std::move(*dialed);
  const auto& f = dialed.error();
  if (f.lookup && f.timed_out) {
    return fail(fmt::format("name resolution of {} timed out after {}", to.host, seconds_text(limit)));
  }
  if (f.lookup) return fail(fmt::format("cannot resolve {}: {}", to.host, f.detail));
  if (f.timed_out)
    return fail(fmt::format("TCP connect to {} timed out after {}", to.host_header, seconds_text(limit)));
  return fail(fmt::format("TCP connect to {} failed: {}", to.host_header, f.detail));
}

// TCP to the endpoint, directly or through the proxy's tunnel, on the HTTP client's connect and tunnel: on a thread
// of their own (they block), within the connect limit. The socket then goes over to `socket`.
rt::Task<Result<void>> reach(tcp::socket& socket, const Endpoint& ep, const OpenLimits& limits, const Lookup& lookup) {
  auto asking = proxy_for(ep, limits.connect);
  auto proxy = co_await std::move(asking);
  if (!proxy) co_return tl::unexpected(proxy.error());
  const auto left = limits.connect;
  std::function<Result<std::unique_ptr<http::detail::Connection>>()> step = [ep, proxy = *proxy, left, lookup] {
    if (!proxy) return dial(ep, left, lookup);
    Endpoint to_proxy;
    to_proxy.host = proxy->host;
    to_proxy.port = proxy->port;
    to_proxy.host_header = proxy->authority();
    auto conn = dial(to_proxy, left, lookup);
    if (!conn) return conn;
    if (auto tunnelled = (*conn)->tunnel(*proxy, ep.host, ep.port); !tunnelled) {
      return Result<std::unique_ptr<http::detail::Connection>>(tl::unexpected(tunnelled.error()));
    }
    return conn;
  };
  // The steps keep to the limit themselves; the wait allows a little more for the thread's hand-over.
  auto dialing =
      on_own_thread<std::unique_ptr<http::detail::Connection>>(std::move(step), left + std::chrono::milliseconds(500));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return fail(fmt::format("TCP connect to {} timed out after {}", ep.host_header, seconds_text(left)));
  if (!*dialed) co_return tl::unexpected(dialed->error());
  const int fd = (**dialed)->release_socket();
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
  error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(fmt::format("TCP connect to {} failed: {}", ep.host_header, ec.message()));
  }
  co_return Result<void>{};
}

template <class Conn>
rt::Task<Result<void>> upgrade(Conn& conn, const Endpoint& ep, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Closed, not cancelled, at the limit: a server that keeps sending would have each new read start afresh.
  Watchdog dog(ex, limit, [&] {
    error_code ignored;
    conn.socket().close(ignored);
  });
  conn.socket().limit_reads(kUpgradeAnswerLimit);
  auto op = conn.ws().async_handshake(ep.host_header, ep.target, kTuple);
  auto [ec] = co_await std::move(op);
  if (dog.fired()) co_return fail(fmt::format("WebSocket upgrade timed out after {}", seconds_text(limit)));
  if (conn.socket().over_budget()) {
    co_return fail(fmt::format("WebSocket upgrade failed: the answer is larger than {} bytes", kUpgradeAnswerLimit));
  }
  if (ec) co_return fail(fmt::format("WebSocket upgrade failed: {}", ec.message()));
  conn.socket().unlimit_reads();
  conn.watch_control_frames();
  co_return Result<void>{};
}

rt::Task<Result<std::unique_ptr<Connection>>> open_tls(const Endpoint& ep, const OpenLimits& limits,
                                                       const Lookup& lookup) {
  auto ex = co_await asio::this_coro::executor;
  // The program's one TLS context, with its one store of the system's roots and the checks its HTTP requests make.
  auto shared = http::shared_client_context();
  if (!shared) co_return tl::unexpected(shared.error());
  auto ctx = std::make_shared<asio::ssl::context>(*shared);  // takes the reference

  auto conn = std::make_unique<TlsConnection>(limits.message, ctx, ex, *ctx);
  SSL* ssl = conn->ws().next_layer().native_handle();
  if (auto named = http::prepare_client_session(ssl, ep.host); !named) co_return tl::unexpected(named.error());

  auto connected = reach(conn->socket(), ep, limits, lookup);
  auto tcp_ok = co_await std::move(connected);
  if (!tcp_ok) co_return tl::unexpected(tcp_ok.error());

  {
    Watchdog dog(ex, limits.tls, [&] {
      error_code ignored;
      conn->socket().close(ignored);
    });
    auto op = conn->ws().next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    auto [hec] = co_await std::move(op);
    if (dog.fired()) co_return fail(fmt::format("TLS handshake timed out after {}", seconds_text(limits.tls)));
    if (hec) co_return fail(http::tls_failure_text(ssl, hec.message()));
  }

  auto upgraded = upgrade(*conn, ep, limits.upgrade);
  auto up_ok = co_await std::move(upgraded);
  if (!up_ok) co_return tl::unexpected(up_ok.error());
  co_return std::unique_ptr<Connection>(std::move(conn));
}

rt::Task<Result<std::unique_ptr<Connection>>> open_plain(const Endpoint& ep, const OpenLimits& limits,
                                                         const Lookup& lookup) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_unique<PlainConnection>(limits.message, nullptr, ex);
  auto connected = reach(conn->socket(), ep, limits, lookup);
  auto tcp_ok = co_await std::move(connected);
  if (!tcp_ok) co_return tl::unexpected(tcp_ok.error());
  auto upgraded = upgrade(*conn, ep, limits.upgrade);
  auto up_ok = co_await std::move(upgraded);
  if (!up_ok) co_return tl::unexpected(up_ok.error());
  co_return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace

Result<Endpoint> parse_url(std::string_view url) {
  auto u = http::parse_url(url, {{"ws", 80}, {"wss", 443}}, "a WebSocket URL");
  if (!u) return tl::unexpected(u.error());
  Endpoint ep;
  ep.tls = u->scheme == "wss";
  ep.host = std::move(u->host);
  ep.port = u->port;
  ep.host_header = std::move(u->authority);
  ep.target = std::move(u->target);
  return ep;
}

Result<std::vector<asio::ip::address>> system_lookup(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  const auto results =
      resolver.resolve(host, "0", tcp::resolver::address_configured | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  std::vector<asio::ip::address> found;
  for (const auto& r : results) found.push_back(r.endpoint().address());
  return found;
}

rt::Task<Result<std::unique_ptr<Connection>>> open(std::string url, OpenLimits limits, Lookup lookup) {
  auto ep = parse_url(url);
  if (!ep) co_return tl::unexpected(ep.error());
  if (ep->tls) {
    auto op = open_tls(*ep, limits, lookup);
    co_return co_await std::move(op);
  }
  auto op = open_plain(*ep, limits, lookup);
  co_return co_await std::move(op);
}

}  // namespace kelvaro::ws
