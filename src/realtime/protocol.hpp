#pragma once
// The client side of the realtime socket: Socket.IO over Engine.IO 4 on one WebSocket. It sends only the namespace
// CONNECT (which carries the access token) and the PONG, and recognises the few frames listed at `classify`.
// The CONNECT frame and the token never reach a log line.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/websocket/websocket.hpp"

namespace kelvaro::realtime {

inline constexpr std::string_view kNamespace = "/realtime";
inline constexpr std::string_view kSocketPath = "/socket.io/";
inline constexpr std::string_view kSocketQuery = "EIO=4&transport=websocket";
inline constexpr std::string_view kPongFrame = "3";

struct SocketLimits {
  std::chrono::milliseconds open_wait{10'000};  // the Engine.IO OPEN after the upgrade
  std::chrono::milliseconds ack_wait{10'000};   // the namespace acknowledgement after CONNECT
  std::chrono::milliseconds read_wait{60'000};  // any message while connected, per read
  ws::OpenLimits open;
};

// The socket URL of an API root: the scheme https becomes wss and http ws, the path "/socket.io/" and the query
// "EIO=4&transport=websocket"; host and an explicit port stay. A root that does not read as an absolute URL gives
// `fallback`.
std::string socket_url(std::string_view api_root, std::string_view fallback);
// "wss://{host}/socket.io/?EIO=4&transport=websocket".
std::string fallback_socket_url(std::string_view api_host);

// "40/realtime,{"token":"..."}" with the token as a JSON string.
std::string connect_frame(std::string_view access_token);

// A text frame received while the namespace is connected.
struct Frame {
  enum class Kind { Ping, NamespaceDisconnect, NamespaceError, Event, Unhandled, NotArray };
  Kind kind = Kind::Unhandled;
  std::string name;           // Event: the first element when it is a string, else empty
  json::Json data = nullptr;  // Event: the second element, else null
};
Frame classify(std::string_view text);

// The next text message within `timeout`; other messages are dropped and each restarts the wait. Nothing when the
// time passes, the stream ends or the read fails.
rt::Task<std::optional<std::string>> read_text_timeout(ws::Connection& conn, rt::Duration timeout);

// Reads the OPEN, sends the CONNECT and reads the acknowledgement. True when the namespace accepted; every failure
// is logged here.
rt::Task<bool> namespace_handshake(ws::Connection& conn, std::string_view access_token, const SocketLimits& limits);

}  // namespace kelvaro::realtime
