#include "app_tracker/os_sampler.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <xcb/xcb.h>

#include "app_tracker/active_window.hpp"
#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::app_tracker {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kOsSamplerTarget = "kelvaro_lib::app_tracker::os_sampler";
}

std::string_view to_string(SampleError e) {
  switch (e) {
    case SampleError::Os:
      return "Os";
    case SampleError::Busy:
      return "Busy";
    case SampleError::Timeout:
      return "Timeout";
    case SampleError::WorkerGone:
      return "WorkerGone";
    case SampleError::Unnamed:
      return "Unnamed";
  }
  return "Os";
}

// One request's answer slot, shared by the asker and the sampler thread.
struct OsSampler::Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SourceOutcome> value;
  bool dropped = false;  // the thread let the request go without an answer
  rt::Notify ready;      // wakes an asynchronous asker; an answer after it left stays stored, unread

  void finish(std::optional<SourceOutcome> outcome) {
    {
      std::lock_guard lock(mu);
      if (outcome) {
        value = std::move(outcome);
      } else {
        dropped = true;
      }
      cv.notify_all();
    }
    ready.notify_one();
  }
};

// The bounded queue of capacity one between the askers and the thread.
struct OsSampler::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Reply> waiting;
  bool closed = false;

  std::optional<SampleError> try_send(std::shared_ptr<Reply> r) {
    std::lock_guard lock(mu);
    if (closed) return SampleError::WorkerGone;
    if (waiting) return SampleError::Busy;
    waiting = std::move(r);
    cv.notify_one();
    return std::nullopt;
  }
  // Blocks for the next request; null when the queue is closed.
  std::shared_ptr<Reply> receive() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting || closed; });
    if (closed) return nullptr;
    return std::move(waiting);
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    if (waiting) waiting->finish(std::nullopt);
    waiting.reset();
    cv.notify_all();
  }
};

namespace {

void run_sampler(const std::shared_ptr<OsSampler::Queue>& queue, std::unique_ptr<SampleSource> source,
                 const std::shared_ptr<crash::CrashReporter>& reporter) {
  while (auto request = queue->receive()) {
    SourceOutcome outcome = tl::unexpected(SourceFailure{});
    try {
      if (source) outcome = source->sample();
    } catch (const std::exception& e) {
      if (reporter) reporter->capture_message(std::string("OS sample panicked: ") + e.what(), crash::Level::Error);
      log::error(kOsSamplerTarget, "[app_tracker] OS sample panicked; worker stays alive");
    } catch (...) {
      if (reporter) reporter->capture_message("OS sample panicked", crash::Level::Error);
      log::error(kOsSamplerTarget, "[app_tracker] OS sample panicked; worker stays alive");
    }
    request->finish(std::move(outcome));
  }
  // Dropping the source here, on its own thread, ends a helper it keeps.
}

SampleOutcome to_sample_outcome(const OsSampler::Reply& r) {
  if (r.value) {
    if (*r.value) return **r.value;
    return tl::unexpected(r.value->error().unnamed ? SampleError::Unnamed : SampleError::Os);
  }
  if (r.dropped) return tl::unexpected(SampleError::WorkerGone);
  return tl::unexpected(SampleError::Timeout);
}

}  // namespace

OsSampler::OsSampler(std::shared_ptr<Queue> queue, std::chrono::milliseconds reply_time)
    : queue_(std::move(queue)), reply_time_(reply_time) {}
OsSampler::OsSampler(OsSampler&&) noexcept = default;
OsSampler& OsSampler::operator=(OsSampler&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
    reply_time_ = other.reply_time_;
  }
  return *this;
}
OsSampler::~OsSampler() {
  if (queue_) queue_->close();
}

std::optional<OsSampler> OsSampler::spawn_with(MakeSource make_source, std::chrono::milliseconds reply_time,
                                               std::shared_ptr<crash::CrashReporter> reporter) {
  auto queue = std::make_shared<Queue>();
  try {
    std::thread([queue, make = std::move(make_source), reporter = std::move(reporter)] {
      pthread_setname_np(pthread_self(), "os-sampler");
      std::unique_ptr<SampleSource> source;
      try {
        source = make();
      } catch (...) {
        log::error(kOsSamplerTarget, "[app_tracker] OS sample panicked; worker stays alive");
      }
      run_sampler(queue, std::move(source), reporter);
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kOsSamplerTarget, "[app_tracker] failed to spawn os-sampler thread: {}", e.what());
    return std::nullopt;
  }
  return OsSampler(std::move(queue), reply_time);
}

std::optional<OsSampler> OsSampler::spawn() {
  return spawn_with([] { return std::make_unique<RealSampleSource>(); });
}

asio::awaitable<SampleOutcome> OsSampler::sample() const {
  if (!queue_) co_return tl::unexpected(SampleError::WorkerGone);
  auto reply = std::make_shared<Reply>();
  if (auto refused = queue_->try_send(reply)) co_return tl::unexpected(*refused);
  // The thread wakes the asker through the runtime's own wait, which a runtime torn down mid-wait keeps it out of.
  auto answered = reply->ready.wait_for(reply_time_);
  co_await std::move(answered);
  std::lock_guard lock(reply->mu);
  co_return to_sample_outcome(*reply);
}

SampleOutcome OsSampler::sample_blocking() const {
  if (!queue_) return tl::unexpected(SampleError::WorkerGone);
  auto reply = std::make_shared<Reply>();
  if (auto refused = queue_->try_send(reply)) return tl::unexpected(*refused);
  std::unique_lock lock(reply->mu);
  reply->cv.wait_for(lock, reply_time_, [&] { return reply->value || reply->dropped; });
  return to_sample_outcome(*reply);
}

// ---- RealSampleSource ----

struct RealSampleSource::Connection {
  xcb_connection_t* c = nullptr;
  int screen = 0;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

RealSampleSource::RealSampleSource() = default;
RealSampleSource::~RealSampleSource() = default;

SourceOutcome RealSampleSource::sample() {
  if (connection_ && xcb_connection_has_error(connection_->c) != 0) connection_.reset();
  if (!connection_) {
    auto fresh = std::make_unique<Connection>();
    fresh->c = xcb_connect(nullptr, &fresh->screen);
    if (xcb_connection_has_error(fresh->c) != 0) return tl::unexpected(SourceFailure{});
    connection_ = std::move(fresh);
  }
  auto window = query_active_window(connection_->c, connection_->screen);
  if (!window) return tl::unexpected(SourceFailure{});
  return OsSample{std::move(window->app_name), std::move(window->title), std::nullopt};
}

}  // namespace kelvaro::app_tracker
