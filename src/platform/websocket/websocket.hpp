#pragma once
// A WebSocket client, plain (ws://) or over TLS (wss://), for one task at a time. TLS always verifies the peer
// against the system's trust store and the URL's host (name or address), with server name indication for names;
// nothing turns that off, and the TLS context is the program's one (http::shared_client_context). The connection
// goes through the proxy the program's HTTP requests to the same place take (http::proxy_from_environment, wss as
// https and ws as http): a CONNECT tunnel, then TLS, then the upgrade. Each step of opening (name resolution with the
// TCP connect, the tunnel, the TLS handshake, the upgrade, whose answer is read up to 64 KiB) is bounded, and running
// past its limit fails the open like any other failure; a message larger than its limit fails the read. A frame that
// ends the session (a protocol fault or the server's close) ends the read at once with the reason, without waiting for
// the peer to close its side.
//
// A connection belongs to the task that opened it: its calls are made from that task only, one at a time (a read
// and a write never overlap). Dropping it releases the socket without a close handshake.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::ws {

struct OpenLimits {
  std::chrono::milliseconds connect{10'000};  // name resolution and TCP connect together (and the proxy's tunnel)
  std::chrono::milliseconds tls{10'000};      // TLS handshake (wss only)
  std::chrono::milliseconds upgrade{10'000};  // request sent and the 101 answer verified
  std::size_t message = 1024 * 1024;          // the largest message a read takes, in bytes
};

// Looks up the addresses of a host name; blocking. Opening runs it on a thread of its own and stops waiting for it
// at the connect limit, since a lookup (the system's getaddrinfo) cannot be cancelled.
using Lookup = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;
// The system's resolver.
Result<std::vector<boost::asio::ip::address>> system_lookup(const std::string& host);

// One received message, or why there was none.
struct Message {
  enum class Kind {
    Text,     // `text` holds the message
    Binary,   // any other data message (its bytes are dropped)
    Close,    // the peer's close frame
    Timeout,  // nothing arrived in time
    End,      // the stream ended without a close frame
    Error,    // the read failed; `text` is the failure's display text
  };
  Kind kind = Kind::Error;
  std::string text;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Writes one text message and waits until it has been written. Fails with the failure's display text.
  virtual rt::Task<Result<void>> send_text(std::string text) = 0;
  // Waits for the next data or close message. Ping and pong frames are answered and consumed here, but each one
  // starts the `timeout` afresh, as any message does. After Timeout, End, Close or Error the connection is spent.
  virtual rt::Task<Message> next(rt::Duration timeout) = 0;
};

// The parts of a ws:// or wss:// URL that opening uses.
struct Endpoint {
  bool tls = false;
  std::string host;         // name or address, without the brackets of an IPv6 literal
  std::uint16_t port = 0;   // the URL's, else 443 (wss) or 80 (ws)
  std::string host_header;  // as the URL writes it, with ":port" when the URL names one
  std::string target;       // path and query ("/" when the URL has no path)
};
[[nodiscard]] Result<Endpoint> parse_url(std::string_view url);

// Opens a connection to `url` on the calling task's executor. The display text of a failure names the step.
rt::Task<Result<std::unique_ptr<Connection>>> open(std::string url, OpenLimits limits = {},
                                                   Lookup lookup = system_lookup);

}  // namespace kelvaro::ws
