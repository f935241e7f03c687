// The one translation unit that instantiates Beast's HTTP reply parser for the client (it compiles slowly).
#include "platform/http/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/base/uuid.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/desktop_proxy.hpp"
#include "platform/http/proxy.hpp"
#include "platform/http/status.hpp"
#include "platform/http/url.hpp"

namespace kelvaro::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using detail::Connection;
using detail::Deadline;

constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// What the reader holds of the reply's bytes at once, the body's aside: a head, a chunk's size line with its
// extensions, the trailer. Anything longer is refused rather than read on.
constexpr std::size_t kReadLimit = 2 * kHeadLimit;
constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header name is a token; a value holds no line break and no NUL. Anything else would let a caller's text end
// the header and start another.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

bool valid_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string send_error(const std::string& url, std::string_view detail) {
  return fmt::format("error sending request for url ({}): {}", url, detail);
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

// A name or file name inside a Content-Disposition quoted string: the quote and line breaks escaped as browsers
// escape them in forms.
std::string form_quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// A multipart/form-data body and its boundary.
std::pair<std::string, std::string> multipart_body(const std::vector<MultipartPart>& parts) {
  std::string boundary = "------------------------" + uuid::new_v4();
  boundary.erase(std::remove(boundary.begin() + 24, boundary.end(), '-'), boundary.end());
  std::size_t size = boundary.size() + 8;
  for (const auto& p : parts) size += p.data.size() + p.name.size() + boundary.size() + 160;
  std::string body;
  body.reserve(size);
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form_quoted(p.name) + "\"";
    if (p.filename) body += "; filename=\"" + form_quoted(*p.filename) + "\"";
    body += "\r\n";
    if (p.content_type) {
      body += "Content-Type: " + *p.content_type + "\r\n";
    } else if (p.filename) {
      body += "Content-Type: application/octet-stream\r\n";
    }
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

// Beast's view of a connection: its reads, with the reason of a failed one kept for the error text.
class Stream {
 public:
  explicit Stream(Connection& c) : c_(c) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    const auto first = *boost::asio::buffer_sequence_begin(buffers);
    auto got = c_.read_some(static_cast<char*>(first.data()), first.size());
    if (!got) {
      failure_ = got.error().message;
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    ec = *got == 0 ? error_code(boost::asio::error::eof) : error_code();
    return *got;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // What a read that ended in `ec` met, as a detail text.
  std::string detail(const error_code& ec, bool head) const {
    if (!failure_.empty()) return failure_;
    if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) {
      return head ? "connection closed by the server before its reply" : "connection closed before the whole body";
    }
    if (ec == bhttp::error::partial_message) return "connection closed before the whole body";
    if (ec == bhttp::error::header_limit) return fmt::format("the reply head is larger than {} bytes", kHeadLimit);
    if (ec == bhttp::error::buffer_overflow) {
      return fmt::format("invalid reply from the server: a chunk line or trailer is larger than {} bytes", kReadLimit);
    }
    return fmt::format("invalid reply from the server: {}", ec.message());
  }

 private:
  Connection& c_;
  std::string failure_;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Only a lone "chunked" frames a body: any other coding would hand the coded bytes on as the body.
Result<void> check_transfer_encoding(const bhttp::response_header<>& head) {
  int count = 0;
  std::string_view value;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++count;
    value = field.value();
  }
  if (count == 0) return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (count == 1 && iequals(value, "chunked")) return {};
  return fail("invalid reply from the server: a Transfer-Encoding other than \"chunked\" is not supported");
}

// Reads the head of the final reply, past any 1xx; Beast then holds what followed it in `buffer`. The deadline is
// looked at before each head, so that interim heads without end cannot hold the call past it.
Result<std::unique_ptr<Parser>> read_head(Stream& stream, beast::flat_buffer& buffer, bool skip_body,
                                          const Deadline& deadline) {
  for (;;) {
    if (deadline.passed()) return fail(deadline.timeout_text());
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (skip_body) parser->skip(true);
    error_code ec;
    bhttp::read_header(stream, buffer, *parser, ec);
    if (ec) return fail(stream.detail(ec, true));
    const unsigned status = parser->get().result_int();
    if (status < 100 || status > 599) {
      return fail(fmt::format("invalid reply from the server: status {:03} is not a status", status));
    }
    if (status >= 200 || status == 101) {
      if (!skip_body) {
        if (auto framed = check_transfer_encoding(parser->get().base()); !framed) return tl::unexpected(framed.error());
      }
      return parser;
    }
  }
}

// One hop of a request: where it goes and what it sends.
struct Hop {
  Url url;
  Method method;
  bool bearer;  // this hop carries the bearer token
  const std::string* body = nullptr;
  std::string_view content_type;
};

class Transfer {
 public:
  Transfer(const ClientOptions& options, const Request& request, const SinkFn* sink, const ProgressFn* progress)
      : options_(options), req_(request), sink_(sink), progress_(progress) {
    const auto timeout = req_.timeout ? req_.timeout : options_.timeout;
    if (timeout) deadline_ = Deadline(std::max(*timeout, std::chrono::milliseconds(1)));
  }

  Result<Response> run() {
    auto url = parse_http_url(req_.url);
    if (!url) return fail(send_error(req_.url, url.error().message));
    if (auto checked = fixed_headers(); !checked) return tl::unexpected(checked.error());

    std::string multipart;
    std::string multipart_type;
    Hop hop{*url, req_.method, req_.bearer.has_value(), nullptr, {}};
    if (req_.multipart) {
      std::tie(multipart, multipart_type) = multipart_body(*req_.multipart);
      hop.body = &multipart;
      hop.content_type = multipart_type;
    } else if (req_.body && req_.method != Method::Get) {
      hop.body = &*req_.body;
      hop.content_type = req_.content_type;
    }
    const Url origin = *url;
    for (int redirects = 0;; ++redirects) {
      std::unique_ptr<Connection> conn;
      std::optional<Stream> stream;
      beast::flat_buffer buffer(kReadLimit);
      Result<std::unique_ptr<Parser>> parser = fail("no reply");
      // A kept connection the server closed meanwhile fails before any byte of the reply: a request that is safe
      // to repeat then goes again once, on a new connection.
      for (bool fresh = false;; fresh = true) {
        auto opened = connect(hop.url, fresh);
        if (!opened) return tl::unexpected(opened.error());
        conn = std::move(*opened);
        const std::uint64_t before = conn->received();
        Result<void> sent = conn->write_all(head(hop));
        if (sent && hop.body != nullptr && !hop.body->empty()) sent = conn->write_all(*hop.body);
        stream.emplace(*conn);
        buffer.clear();
        if (sent) parser = read_head(*stream, buffer, false, deadline_);
        const bool failed = !sent || !parser;
        if (failed && reused_ && conn->received() == before && safe_to_repeat(hop.method) && !deadline_.passed()) {
          continue;
        }
        if (!sent) return fail(send_error(req_.url, sent.error().message));
        if (!parser) return fail(send_error(req_.url, parser.error().message));
        break;
      }
      auto& reply = (*parser)->get();
      const unsigned status = reply.result_int();
      const auto location = reply.find(bhttp::field::location);
      std::string_view where = location != reply.end() ? std::string_view(location->value()) : std::string_view();
      while (!where.empty() && (where.front() == ' ' || where.front() == '\t')) where.remove_prefix(1);
      while (!where.empty() && (where.back() == ' ' || where.back() == '\t')) where.remove_suffix(1);
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // An empty Location names no place to go: the reply is the answer.
      if (options_.follow_redirects && redirect && !where.empty()) {
        if (redirects == kMaxRedirects) {
          return fail(send_error(req_.url, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
        }
        auto next = parse_http_url(resolve_reference(hop.url, where));
        if (!next || next->scheme != "https") {
          return fail(send_error(req_.url, "redirect to a location that is not https refused"));
        }
        // What a request carries for its server (a body, the bearer token) goes to no other origin.
        if ((req_.bearer || hop.body != nullptr) && !same_origin(*next, origin)) {
          return fail(send_error(req_.url, "redirect to another origin refused for a request with a body or a token"));
        }
        // A form posted and redirected is fetched, not posted again; 307 and 308 ask for the same request.
        if (status == 303 || ((status == 301 || status == 302) && hop.method == Method::Post)) {
          hop.method = Method::Get;
          hop.body = nullptr;
          hop.content_type = {};
        }
        hop.bearer = req_.bearer && same_origin(*next, origin);
        hop.url = std::move(*next);
        continue;
      }
      return read_body(*stream, buffer, **parser, std::move(conn));
    }
  }

 private:
  static bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.port == b.port && iequals(a.host, b.host);
  }

  // The header lines every hop sends after Host, checked once.
  Result<void> fixed_headers() {
    auto add = [&](const Headers& list) -> Result<void> {
      for (const auto& [name, value] : list) {
        if (!valid_name(name) || !valid_value(value)) {
          return fail(send_error(req_.url, fmt::format("invalid header \"{}\"", valid_value(name) ? name : "")));
        }
        // The client frames every request itself; a second Host or length beside its own would let the server and
        // anything between read the request differently.
        for (const char* own : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
          if (iequals(name, own)) {
            return fail(send_error(req_.url, fmt::format("header \"{}\" is set by the client, not by a caller", name)));
          }
        }
        headers_ += name + ": " + value + "\r\n";
        if (iequals(name, "Accept")) own_accept_ = true;
      }
      return {};
    };
    if (auto r = add(options_.default_headers); !r) return tl::unexpected(r.error());
    if (auto r = add(req_.headers); !r) return tl::unexpected(r.error());
    if (req_.bearer && !valid_value(*req_.bearer)) return fail(send_error(req_.url, "invalid bearer token"));
    if (!valid_value(req_.content_type)) return fail(send_error(req_.url, "invalid content type"));
    return {};
  }

  std::string head(const Hop& hop) const {
    // Through a proxy without a tunnel, the request names the whole URL.
    const std::string target = proxy_ && hop.url.scheme == "http" ? hop.url.text() : hop.url.target;
    std::string h = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method_name(hop.method), target, hop.url.authority);
    // Any media type, unless the caller names the ones it takes.
    if (!own_accept_) h += "Accept: */*\r\n";
    if (proxy_ && hop.url.scheme == "http" && proxy_->authorization) {
      h += "Proxy-Authorization: " + *proxy_->authorization + "\r\n";
    }
    h += headers_;
    if (hop.bearer) h += "Authorization: Bearer " + *req_.bearer + "\r\n";
    if (hop.body != nullptr && !hop.content_type.empty()) h += fmt::format("Content-Type: {}\r\n", hop.content_type);
    if (hop.body != nullptr) {
      h += fmt::format("Content-Length: {}\r\n", hop.body->size());
    } else if (hop.method == Method::Post || hop.method == Method::Put || hop.method == Method::Patch) {
      h += "Content-Length: 0\r\n";
    }
    h += "\r\n";
    return h;
  }

  // A connection to the hop's server: directly, through the proxy's tunnel (https) or to the proxy (http), with TLS
  // to the server for https.
  Result<std::unique_ptr<Connection>> connect(const Url& url, bool fresh) {
    std::string setting;
    if (!options_.proxy) {
      // The desktop's settings are asked within what is left of the request's time.
      auto limit = kDesktopProxyLimit;
      if (deadline_.limited()) limit = std::min(limit, std::chrono::milliseconds(deadline_.poll_ms()));
      auto found = proxy_setting(url, limit);
      if (!found) return fail(send_error(req_.url, found.error().message));
      setting = std::move(*found);
    } else if (!no_proxy_matches(no_proxy_from_environment(), url.host)) {
      setting = *options_.proxy;
    }
    auto proxy = parse_proxy(setting);
    if (!proxy) return fail(send_error(req_.url, proxy.error().message));
    proxy_ = *proxy;
    // A kept connection to the same server along the same way, when there is one.
    std::string host_key = url.host;
    for (auto& c : host_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key_ = fmt::format("{}://{}:{} via {}", url.scheme, host_key, url.port, setting);
    reused_ = false;
    if (!fresh) {
      if (auto kept = detail::Pool::shared().take(key_)) {
        kept->set_deadline(deadline_);
        reused_ = true;
        return kept;
      }
    }
    const std::string& host = proxy_ ? proxy_->host : url.host;
    const std::uint16_t port = proxy_ ? proxy_->port : url.port;
    // Each hop's connection has the whole connect budget.
    const Deadline connect_by = options_.connect_timeout ? Deadline(*options_.connect_timeout) : Deadline();
    auto conn = Connection::open(host, port, deadline_, connect_by);
    if (!conn) return fail(send_error(req_.url, conn.error().message));
    if (proxy_ && url.scheme == "https") {
      if (auto tunnel = (*conn)->tunnel(*proxy_, url.host, url.port); !tunnel) {
        return fail(send_error(req_.url, tunnel.error().message));
      }
    }
    if (url.scheme == "https") {
      if (auto tls = (*conn)->start_tls(url.host); !tls) return fail(send_error(req_.url, tls.error().message));
    }
    return conn;
  }

  // Requests that may go out twice: those whose repetition changes nothing at the server. A POST (a sign-in, a
  // refresh that rotates the token, an upload) is never repeated by the client.
  static bool safe_to_repeat(Method m) { return m == Method::Get || m == Method::Put || m == Method::Delete; }

  Result<Response> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                             std::unique_ptr<Connection> conn) {
    Response response;
    auto& reply = parser.get();
    response.status = static_cast<std::uint16_t>(reply.result_int());
    for (const auto& field : reply) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const std::uint64_t announced = parser.content_length().value_or(0);
    const bool streaming = sink_ != nullptr && response.success();
    std::uint64_t received = 0;
    std::array<char, 16 * 1024> chunk{};
    while (!parser.is_done()) {
      reply.body().data = chunk.data();
      reply.body().size = chunk.size();
      error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::string_view got(chunk.data(), chunk.size() - reply.body().size);
      if (!got.empty()) {
        received += got.size();
        if (streaming) {
          if (!(*sink_)(got)) return fail("download stopped by the receiver");
          if (progress_ != nullptr && *progress_) (*progress_)(received, announced);
        } else if (sink_ != nullptr) {
          // The body of a refusal, kept only as far as a message needs.
          response.body.append(got.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, response.body.size())));
          if (response.body.size() >= kErrorBodyCap) break;
        } else if (got.size() > req_.max_body - std::min(req_.max_body, response.body.size())) {
          response.body.clear();
          response.body_error = fmt::format("the reply body is larger than {} bytes", req_.max_body);
          return response;
        } else {
          response.body.append(got);
        }
      }
      if (ec) {
        // The head arrived; only the body was lost. The caller decides what an unreadable body means.
        response.body_error = stream.detail(ec, false);
        return response;
      }
    }
    // Read whole, and the server keeps it open: the next request to the same place can take it.
    if (parser.is_done() && parser.keep_alive() && buffer.size() == 0)
      detail::Pool::shared().put(key_, std::move(conn));
    return response;
  }

  const ClientOptions& options_;
  const Request& req_;
  const SinkFn* sink_;
  const ProgressFn* progress_;
  Deadline deadline_;
  std::string headers_;
  bool own_accept_ = false;
  std::optional<Proxy> proxy_;
  std::string key_;      // of the pool, for the current hop's connection
  bool reused_ = false;  // the current hop's connection was a kept one
};

}  // namespace

Request Request::json(Method method, std::string url, std::string json_text) {
  Request r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.content_type = "application/json";
  return r;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Client::Client() = default;
Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response> Client::send(const Request& request) const {
  return Transfer(options_, request, nullptr, nullptr).run();
}

Result<Response> Client::download(const Request& request, const SinkFn& sink, const ProgressFn& progress) const {
  return Transfer(options_, request, &sink, &progress).run();
}

}  // namespace kelvaro::http
