#include "platform/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/http/bundle_lookup.hpp"
#include "platform/http/roots.hpp"
#include "platform/http/status.hpp"

namespace kelvaro::http {
namespace {

constexpr std::size_t kErrorBodyCap = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  Response response;
  bool head_complete = false;
  const SinkFn* sink = nullptr;
  bool sink_stopped = false;
  bool capped = false;
  std::size_t max_body = Request::kMaxReplyBody;
  bool too_large = false;
  const ProgressFn* progress = nullptr;
  curl_off_t last_reported = -1;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  const auto text = trim(line);
  if (text.substr(0, 5) == "HTTP/") {
    // A new response begins (a 1xx, a redirect that is followed, or the final one).
    t->response.headers.clear();
    t->response.body.clear();
    t->head_complete = false;
    const auto sp = text.find(' ');
    unsigned status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        status = status * 10 + static_cast<unsigned>(text[i] - '0');
        if (status > 999) break;
      }
    }
    t->response.status = static_cast<std::uint16_t>(status);
  } else if (text.empty()) {
    if (t->response.status >= 200) t->head_complete = true;
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1))));
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * n);
  if (t->sink != nullptr) {
    if (t->response.success()) {
      if (!(*t->sink)(chunk)) {
        t->sink_stopped = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
      }
      return chunk.size();
    }
    const auto room = kErrorBodyCap - std::min(kErrorBodyCap, t->response.body.size());
    if (chunk.size() > room) t->capped = true;
    t->response.body.append(chunk.substr(0, room));
    return chunk.size();
  }
  if (chunk.size() > t->max_body - std::min(t->max_body, t->response.body.size())) {
    t->too_large = true;
    t->response.body.clear();
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(chunk);
  return chunk.size();
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress != nullptr && *t->progress && t->response.success() && dlnow != t->last_reported) {
    t->last_reported = dlnow;
    (*t->progress)(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(std::max<curl_off_t>(dltotal, 0)));
  }
  return 0;
}

// Serves one multipart part's bytes to curl without copying them.
struct PartReader {
  const std::string* data;
  std::size_t pos = 0;
};

size_t part_read(char* buffer, size_t size, size_t n, void* user) {
  auto* r = static_cast<PartReader*>(user);
  const std::size_t len = std::min(size * n, r->data->size() - r->pos);
  std::memcpy(buffer, r->data->data() + r->pos, len);
  r->pos += len;
  return len;
}

int part_seek(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->data->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct Deleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using CurlHandle = std::unique_ptr<CURL, Deleter>;
using StoreRef = std::unique_ptr<X509_STORE, Deleter>;

// The roots every connection verifies its peer against, the WebSocket client's too: libcurl's own CA bundle and
// directory, made into one store once and shared by all connections; both are read per certificate asked for. Left to
// itself, libcurl reads the whole bundle again for every connection (over 200,000 allocations and tens of ms of CPU
// each), because its own store cache stays off while a CA directory is set, and Debian's libcurl sets one. The store is
// read again after a day, as libcurl's own cache would be, so a long-running program still picks up an updated bundle.
class SharedRoots {
 public:
  // A reference to the current store, or null when the roots cannot be read: the request then leaves them to
  // libcurl, which fails it with its own reason.
  StoreRef take() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!store_ || now - built_ >= kLifetime) {
      if (!defaults_read_) read_defaults();
      store_ = build();
      built_ = now;
    }
    if (!store_ || X509_STORE_up_ref(store_.get()) != 1) return nullptr;
    return StoreRef(store_.get());
  }

  void trust_only(std::string ca_file) {
    std::lock_guard lock(mu_);
    file_ = std::move(ca_file);
    dir_.clear();
    defaults_read_ = true;
    store_.reset();
  }

 private:
  static constexpr std::chrono::hours kLifetime{24};

  void read_defaults() {
    defaults_read_ = true;
    const CurlHandle probe(curl_easy_init());
    if (!probe) return;
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) file_ = file;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) dir_ = dir;
  }

  StoreRef build() const {
    if (file_.empty() && dir_.empty()) return nullptr;
    StoreRef store(X509_STORE_new());
    if (!store) return nullptr;
    // The bundle is looked up per subject, so the store keeps only the roots its connections were judged by.
    if (!file_.empty() && !add_bundle_lookup(store.get(), file_)) return nullptr;
    // The directory is looked up per certificate, as libcurl does with it.
    if (!dir_.empty() && X509_STORE_load_path(store.get(), dir_.c_str()) != 1) return nullptr;
    // The same checks libcurl sets on a store of its own: trusted certificates first, and a chain may end at any
    // certificate of the store.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex mu_;
  bool defaults_read_ = false;
  std::string file_;
  std::string dir_;
  StoreRef store_;
  std::chrono::steady_clock::time_point built_{};
};

SharedRoots& shared_roots() {
  // Never destroyed: a request still running on another thread as the process ends must not find it gone.
  static SharedRoots* roots = new SharedRoots;
  return *roots;
}

// Called by libcurl as each connection's TLS context is made, after its own TLS options.
CURLcode use_shared_roots(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct SList {
  curl_slist* p = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(p); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(p, line.c_str());
    if (next == nullptr) return false;
    p = next;
    return true;
  }
};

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

Result<Response> perform(const ClientOptions& options, const Request& req, Transfer& t) {
  global_init();
  // One handle per request, freed when it ends. A handle lent from one request to the next (reset in between) was
  // tried: this libcurl reads memory it has already freed in a reset handle after some malformed responses (the
  // header fuzzer found it), so no handle outlives its request.
  const CurlHandle handle(curl_easy_init());
  if (!handle) return fail(send_error(req.url, "the HTTP client could not start"));
  CURL* h = handle.get();

  // Headers: the client's defaults, the request's own, then the ones this client owns.
  SList header_list;
  auto add_header = [&](const std::string& line) { return header_list.add(line); };
  auto header_lines = [&](const Headers& list) -> Result<void> {
    for (const auto& [name, value] : list) {
      if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
        return fail(send_error(req.url, fmt::format("invalid header \"{}\"", name)));
      }
      // "Name:" alone would make curl drop the header; "Name;" sends it with an empty value.
      if (!add_header(value.empty() ? name + ";" : name + ": " + value))
        return fail(send_error(req.url, "out of memory"));
    }
    return {};
  };
  if (auto r = header_lines(options.default_headers); !r) return tl::unexpected(r.error());
  if (auto r = header_lines(req.headers); !r) return tl::unexpected(r.error());
  if (req.bearer) {
    if (has_line_break(*req.bearer)) return fail(send_error(req.url, "invalid bearer token"));
    if (!add_header("Authorization: Bearer " + *req.bearer)) return fail(send_error(req.url, "out of memory"));
  }
  if (req.body && !req.content_type.empty()) {
    if (has_line_break(req.content_type)) return fail(send_error(req.url, "invalid content type"));
    if (!add_header("Content-Type: " + req.content_type)) return fail(send_error(req.url, "out of memory"));
  }
  // No 100-continue round trip for larger bodies.
  if (!add_header("Expect:")) return fail(send_error(req.url, "out of memory"));

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // What a fresh handle did: its own connection, closed when the request ends (a request is never sent again on a
  // connection that dies under it), and the host name resolved anew.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl sends a custom Authorization header only to the host of the original URL unless this is set.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const StoreRef roots = shared_roots().take();
  if (roots) {
    // libcurl reads no roots of its own; the connection gets the shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, roots.get());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.p);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const auto timeout = req.timeout ? req.timeout : options.timeout;
  if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout->count())));

  std::unique_ptr<curl_mime, Deleter> mime;
  std::deque<PartReader> readers;  // stable addresses for the part callbacks
  if (req.multipart) {
    mime.reset(curl_mime_init(h));
    for (const auto& p : *req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      readers.push_back(PartReader{&p.data});
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), part_read, part_seek, nullptr, &readers.back());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (req.method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(req.method));
  } else if (req.method == Method::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    static const char kEmpty[] = "";
    const char* data = req.body ? req.body->data() : kEmpty;
    const auto size = static_cast<curl_off_t>(req.body ? req.body->size() : 0);
    if (req.method != Method::Delete || req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
    if (req.method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(req.method));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return std::move(t.response);

  if (t.sink_stopped) return fail("download stopped by the receiver");
  if (t.too_large) {
    t.response.body_error = fmt::format("the reply body is larger than {} bytes", t.max_body);
    return std::move(t.response);
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) detail += ": " + os_error_text(static_cast<int>(os_errno));

  const bool refused_redirect = rc == CURLE_UNSUPPORTED_PROTOCOL && t.response.status >= 300 && t.response.status < 400;
  if (refused_redirect) return fail(send_error(req.url, "redirect to a location that is not https refused"));
  // The head arrived; only the body was lost. The caller decides what an unreadable body means.
  if (t.head_complete && t.response.status >= 200) {
    t.response.body_error = detail;
    return std::move(t.response);
  }
  return fail(send_error(req.url, detail), static_cast<int>(rc));
}

}  // namespace

X509_STORE* shared_root_store() {
  return shared_roots().take().release();
}

namespace detail {
void trust_only_for_tests(std::string ca_file) {
  shared_roots().trust_only(std::move(ca_file));
}
}  // namespace detail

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
  Transfer t;
  t.max_body = request.max_body;
  return perform(options_, request, t);
}

Result<Response> Client::download(const Request& request, const SinkFn& sink, const ProgressFn& progress) const {
  Transfer t;
  t.sink = &sink;
  t.progress = &progress;
  return perform(options_, request, t);
}

}  // namespace kelvaro::http
