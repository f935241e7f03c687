#include <curl/curl.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/uuid.hpp"
#include "platform/crash/crash_detail.hpp"

namespace kelvaro::crash {

namespace detail {

namespace {

constexpr std::size_t kQueueLimit = 100;

std::string proxy_from_env(bool https) {
  auto get = [](const char* upper, const char* lower) -> std::string {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
  };
  const std::string http = get("HTTP_PROXY", "http_proxy");
  if (!https) return http;
  const std::string secure = get("HTTPS_PROXY", "https_proxy");
  return secure.empty() ? http : secure;
}

size_t discard_body(char*, size_t size, size_t nmemb, void*) {
  return size * nmemb;
}

}  // namespace

Client::Client(Dsn dsn, ClientOptions options)
    : dsn_(std::move(dsn)), options_(std::move(options)), context_(event_context(options_)) {
  worker_ = std::thread([this] { run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

std::string Client::capture_message(std::string_view message, Level level, const Scope& scope) {
  Event e;
  e.id = uuid::new_v4();
  e.level = level;
  e.message = std::string(message);
  e.scope = scope;
  std::string id = e.id;
  submit(std::move(e));
  return id;
}

void Client::capture_exception(const std::string& type, const std::string& value, Level level,
                               std::vector<Frame> stack) {
  Event e;
  e.id = uuid::new_v4();
  e.level = level;
  e.exceptions.push_back({type, value, std::move(stack)});
  submit(std::move(e));
}

void Client::submit_raw(std::string id, Level level, std::string kind, std::string event_json) {
  write_before_send_audit(id, level, kind);
  enqueue({id, build_envelope(event_json, id, dsn_, {})});
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void Client::submit(Event e) {
  // The before-send step runs on the capturing thread, before the event is queued.
  write_before_send_audit(e.id, e.level, event_kind(e));
  enqueue({e.id, build_envelope(event_json(e), e.id, dsn_, e.scope.attachments)});
}

void Client::enqueue(Envelope env) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueLimit) return;  // full queue: the event is dropped, as the network would
    queue_.push_back(std::move(env));
  }
  cv_.notify_all();
}

void Client::run() {
  for (;;) {
    Envelope env;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      env = std::move(queue_.front());
      queue_.pop_front();
      ++in_flight_;
    }
    send(env);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    idle_cv_.notify_all();
  }
}

void Client::send(const Envelope& env) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  const std::string url = dsn_.envelope_url();
  const std::string auth = fmt::format(
      "X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client=kelvaro-crash/1.0", dsn_.public_key);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  const std::string proxy = proxy_from_env(dsn_.scheme == "https");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, env.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(env.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // Only the standard proxy variables count; an empty value switches libcurl's own environment lookup off.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, dsn_.scheme == "https" ? "https" : "http");
  curl_easy_perform(curl);  // delivery failures are the service's concern, not the program's
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace detail

namespace {

class NoopReporter final : public CrashReporter {
 public:
  std::string capture_message(std::string_view, Level, const Scope&) override { return uuid::new_v4(); }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool active() const override { return false; }
};

}  // namespace

std::shared_ptr<CrashReporter> make_noop_reporter() {
  return std::make_shared<NoopReporter>();
}

std::shared_ptr<CrashReporter> make_client(const Dsn& dsn, ClientOptions options) {
  return std::make_shared<detail::Client>(dsn, std::move(options));
}

std::shared_ptr<CrashReporter> Guard::reporter() const {
  return client_ ? client_ : make_noop_reporter();
}

Guard::~Guard() {
  if (client_) client_->flush(std::chrono::duration_cast<std::chrono::milliseconds>(detail::kShutdownTimeout));
}

}  // namespace kelvaro::crash
