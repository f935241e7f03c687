#pragma once
// The program's HTTP client: HTTP/1.1 over TCP, with TLS (OpenSSL, one context for the whole program) for https.
// Connections are kept: after a reply read whole, the connection waits (at most 90 s, one per server and proxy) for
// the program's next request to the same place, whichever Client sends it. A kept connection that the server closed
// meanwhile is not used; one that fails before any byte of the reply arrives is replaced by a new connection once,
// for a GET, PUT or DELETE (a POST is never sent twice).
//
// Calls are blocking: run them on the runtime's blocking pool (`co_await run_blocking(...)`), never on a runtime
// worker or the UI thread. A `Client` is an immutable bundle of settings; any number of threads may use one at the
// same time (each request has a connection to itself while it runs).
//
// Fixed rules, not settings: TLS peer and host verification against the system's roots (read once into one store
// that every connection shares, read again after a day; roots.hpp) is always on, TLS 1.2 at the least; redirects are
// followed only to https locations (at most 10), and the bearer token is only ever sent to the scheme, host and port
// of the request's own URL; no signal is raised or used. Reply heads are read up to 64 KiB.
//
// Error texts (the `message` of the returned Error; other parts of the program classify them):
// - a request that could not be sent or whose response head did not arrive (resolution, connection, TLS, the
//   time-out, a refused redirect): "error sending request for url ({url}): {detail}", where the detail carries
//   the OS error as "{strerror} (os error N)" when there is one;
// - a body that could not be read after the head arrived is not an error of `send`: the Response then carries
//   `body_error` (see `decode_error_text` in status.hpp for the text callers give such a body).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace kelvaro::http {

// Header lists keep their order; names are sent as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Put, Patch, Delete };

// One part of a multipart/form-data body. A part with a file name is a file part; a part with neither file name
// nor content type is a plain text part (no Content-Type of its own).
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;                    // sent after the client's default headers
  std::optional<std::string> bearer;  // "Authorization: Bearer {token}"; never logged
  // The body: none, raw bytes with `content_type`, or a multipart form (parts in this order; the client sets the
  // content type with its boundary).
  std::optional<std::string> body;
  std::string content_type;
  std::optional<std::vector<MultipartPart>> multipart;
  // Total time-out of this request (connect, send, head and whole body); replaces the client's.
  std::optional<std::chrono::milliseconds> timeout;
  // The largest body `send` keeps. A longer one is not read further: the Response then carries an empty body and
  // the `body_error` "the reply body is larger than {N} bytes". (`download` streams its body and is not capped.)
  std::size_t max_body = kMaxReplyBody;
  static constexpr std::size_t kMaxReplyBody = 8 * 1024 * 1024;

  // A request with a JSON text body ("Content-Type: application/json"). The caller writes the text, so the key
  // order is the caller's.
  static Request json(Method method, std::string url, std::string json_text);
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // of the final response
  std::string body;
  // Set when the head arrived but the body could not be read whole (connection lost, time-out); `body` then holds
  // what arrived.
  std::optional<std::string> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  Headers default_headers;                           // on every request, before the request's own
  std::optional<std::chrono::milliseconds> timeout;  // total time-out per request; none: no limit
  // The proxy of every request (proxy.hpp): unset, the standard variables choose one per URL
  // (proxy_from_environment); set, this one ("" for none). Either way a host that NO_PROXY/no_proxy names is
  // reached directly.
  std::optional<std::string> proxy;
  // Redirects are followed (as the fixed rules above allow) or returned as they are.
  bool follow_redirects = true;
  // A bound of its own for the connection (name lookup and TCP), within the total time-out.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Progress of a download: bytes received so far and the announced total (0 when unknown).
using ProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;
// Receives the body of a successful download piece by piece; returning false stops the download.
using SinkFn = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  Client();  // a plain client: no default headers, no time-out
  explicit Client(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends one request and reads the whole response. Blocking. Fails only when no response head arrived.
  [[nodiscard]] Result<Response> send(const Request& request) const;

  // Sends one request and streams a 2xx body to `sink` (the returned Response then has an empty body); the body of
  // any other status is returned in the Response (at most 64 KiB of it) and not given to the sink. `progress` is
  // called as bytes arrive. A sink that returns false ends the call with the error "download stopped by the
  // receiver". Blocking.
  [[nodiscard]] Result<Response> download(const Request& request, const SinkFn& sink,
                                          const ProgressFn& progress = {}) const;

 private:
  ClientOptions options_;
};

}  // namespace kelvaro::http
