#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/uuid.hpp"
#include "platform/crash/crash_detail.hpp"
#include "platform/http/client.hpp"

namespace kelvaro::crash {

namespace detail {

namespace {

constexpr std::size_t kQueueLimit = 100;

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
  // The proxy the program's other requests take (proxy_from_environment); no redirect is followed.
  http::ClientOptions options;
  options.timeout = options_.request_timeout;
  options.follow_redirects = false;
  options.connect_timeout = std::chrono::milliseconds(5000);
  const http::Client client(std::move(options));
  http::Request request;
  request.method = http::Method::Post;
  request.url = dsn_.envelope_url();
  request.headers = {
      {"X-Sentry-Auth",
       fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=kelvaro-crash/1.0", dsn_.public_key)},
  };
  request.body = env.body;
  request.content_type = "application/x-sentry-envelope";
  (void)client.send(request);  // delivery failures are the service's concern, not the program's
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
