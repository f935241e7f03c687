#pragma once
// Which proxy a request goes through. Any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/http/url.hpp"

namespace kelvaro::http {

// An HTTP proxy: plain http://[user:password@]host[:port] (port 1080 when none is named). A request to an https
// URL goes through a CONNECT tunnel; one to an http URL is sent to the proxy in absolute form.
struct Proxy {
  std::string host;
  std::uint16_t port = 1080;
  std::optional<std::string> authorization;  // "Basic ..." from the proxy URL's user information

  std::string authority() const;
};

// Reads a proxy setting ("host:port" without a scheme is taken as http://). An empty text is no proxy.
[[nodiscard]] Result<std::optional<Proxy>> parse_proxy(std::string_view text);

// The proxy setting the standard variables give a URL, as command-line HTTP tools read them: http_proxy (lower
// case only) for http URLs, HTTPS_PROXY or https_proxy for https ones, else ALL_PROXY or all_proxy; none when
// NO_PROXY/no_proxy names the host. "" when the request goes direct.
std::string proxy_from_environment(const Url& url);

// Whether a no_proxy list ("*", or names, addresses and address ranges such as "10.0.0.0/8" or "::1/128", separated
// by commas or spaces; a name also matches the names below it, with or without a leading dot) names `host`.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The no_proxy list of the environment (NO_PROXY, else no_proxy).
std::string no_proxy_from_environment();

// A proxy's answer to CONNECT, read as leniently as command-line HTTP tools read it. `connect_answer_end`: where the
// head in `bytes` ends (after its empty line, CRLF or LF), if it does yet. `connect_answer_status`: the status of
// its first line, "HTTP/1.x NNN" with or without a reason phrase; 0 when that is no status line.
std::optional<std::size_t> connect_answer_end(std::string_view bytes);
unsigned connect_answer_status(std::string_view head);

// The most of a proxy's answer to CONNECT that is read (its interim answers included).
inline constexpr std::size_t kConnectAnswerLimit = 64 * 1024;

// The request for a tunnel through `proxy` to host:port, with the proxy's own authorization.
std::string connect_request(const Proxy& proxy, const std::string& host, std::uint16_t port);

// A proxy's answer to CONNECT, taken as its bytes come, by both clients: interim (1xx) answers passed over, the
// whole bounded by kConnectAnswerLimit, and nothing after the final answer (the server speaks only once this side
// has). Failures name the proxy: "the proxy {host:port} refused the tunnel: 407 Proxy Authentication Required", ...
class ConnectAnswer {
 public:
  explicit ConnectAnswer(const Proxy& proxy) : where_(proxy.authority()) {}
  // The most the next read may take.
  std::size_t room() const { return kConnectAnswerLimit - taken_ - pending_.size(); }
  // Takes bytes read: true once the tunnel stands, false while more are needed.
  [[nodiscard]] Result<bool> take(std::string_view bytes);
  // The failure of a connection that ended before the answer.
  std::string closed_text() const;

 private:
  std::string where_;
  std::string pending_;
  std::size_t taken_ = 0;  // of interim answers
};

}  // namespace kelvaro::http
