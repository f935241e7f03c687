#include "platform/http/desktop_proxy.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/http/proxy.hpp"

namespace kelvaro::http {
namespace {

// Whether the desktop keeps its proxy settings where GNOME does: a GNOME-like desktop (GNOME among its names, the
// test GIO's GNOME resolver makes) with GNOME's proxy schema installed.
bool gnome_settings_apply() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  if (desktops == nullptr || std::strstr(desktops, "GNOME") == nullptr) return false;
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (schemas == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

// The resolver GIO would pick, without making the ones it would pass over: GIO's default tries GNOME's resolver first
// even elsewhere, which opens GNOME's settings (their backend, its thread and the schemas) only to be told it does
// not apply. A resolver named in GIO_USE_PROXY_RESOLVER, or none found here, leaves the choice to GIO.
GProxyResolver* choose_resolver() {
  if (g_getenv("GIO_USE_PROXY_RESOLVER") == nullptr) {
    if (GIOExtensionPoint* point = g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME)) {
      const bool gnome = gnome_settings_apply();
      // Highest priority first.
      for (GList* l = g_io_extension_point_get_extensions(point); l != nullptr; l = l->next) {
        auto* extension = static_cast<GIOExtension*>(l->data);
        const std::string name = g_io_extension_get_name(extension);
        // GIO's own fallback answers "direct" to everything: GIO's choice below reaches it where nothing else does.
        if (name == "dummy" || (name == "gnome" && !gnome)) continue;
        auto* resolver = static_cast<GProxyResolver*>(g_object_new(g_io_extension_get_type(extension), nullptr));
        if (g_proxy_resolver_is_supported(resolver)) return resolver;
        g_object_unref(resolver);
      }
    }
  }
  return static_cast<GProxyResolver*>(g_object_ref(g_proxy_resolver_get_default()));
}

class GioDesktopProxies final : public DesktopProxies {
 public:
  Result<std::vector<std::string>> lookup(const std::string& url) override {
    // Chosen at the first lookup (not at start: a member who never needs it loads none of it), kept for the process.
    static GProxyResolver* const resolver = choose_resolver();
    GError* error = nullptr;
    gchar** found = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (found == nullptr) {
      std::string reason = error != nullptr ? error->message : "no answer";
      if (error != nullptr) g_error_free(error);
      return fail(std::move(reason));
    }
    std::vector<std::string> out;
    for (gchar** p = found; *p != nullptr; ++p) out.emplace_back(*p);
    g_strfreev(found);
    return out;
  }
};

struct Source {
  std::mutex mu;
  std::shared_ptr<DesktopProxies> proxies = gio_desktop_proxies();
  // The answers of the last half minute, by origin: a lookup may cost more than the request on a kept connection.
  struct Answer {
    std::string setting;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Answer> answers;
};

constexpr std::chrono::seconds kAnswerKept{30};
constexpr std::size_t kAnswersKept = 64;

Source& source() {
  // Never destroyed: a request on another thread as the process ends must not find it gone.
  static Source* s = new Source;
  return *s;
}

class Worker;

// One lookup handed to the worker.
struct Job {
  std::shared_ptr<DesktopProxies> proxies;
  std::string url;
  std::weak_ptr<Worker> worker;  // the one asked
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> found;
};

// The "desktop-proxy" thread: asks the source, one lookup after another. One that has not answered in time is given
// up: it answers what it holds (to no one) and ends, and the next lookup starts a fresh worker.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  static void submit(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(current_mu());
    auto& w = current();
    if (!w) {
      w = std::make_shared<Worker>();
      std::thread([w] {
        pthread_setname_np(pthread_self(), "desktop-proxy");
        w->run();
      }).detach();
    }
    job->worker = w;
    std::lock_guard q(w->mu_);
    w->queue_.push_back(job);
    w->cv_.notify_one();
  }

  // Called when `job` was not answered in time: the worker that has it is left behind.
  static void abandon(const std::shared_ptr<Job>& job) {
    const auto stuck = job->worker.lock();
    if (!stuck) return;
    {
      std::lock_guard lock(current_mu());
      if (current() == stuck) current().reset();
    }
    std::lock_guard q(stuck->mu_);
    stuck->abandoned_ = true;
    stuck->cv_.notify_one();
  }

 private:
  static std::mutex& current_mu() {
    static auto* mu = new std::mutex;
    return *mu;
  }
  static std::shared_ptr<Worker>& current() {
    static auto* w = new std::shared_ptr<Worker>;
    return *w;
  }

  void run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return abandoned_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Result<std::vector<std::string>> found;
      try {
        found = job->proxies->lookup(job->url);
      } catch (const std::exception& e) {
        found = fail(e.what());
      }
      {
        std::lock_guard lock(job->mu);
        job->found = std::move(found);
        job->done = true;
      }
      job->cv.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool abandoned_ = false;
};

}  // namespace

std::shared_ptr<DesktopProxies> gio_desktop_proxies() {
  static auto* gio = new std::shared_ptr<DesktopProxies>(std::make_shared<GioDesktopProxies>());
  return *gio;
}

std::shared_ptr<DesktopProxies> desktop_proxies() {
  std::lock_guard lock(source().mu);
  return source().proxies;
}

void set_desktop_proxies(std::shared_ptr<DesktopProxies> proxies) {
  std::lock_guard lock(source().mu);
  source().proxies = std::move(proxies);
  source().answers.clear();
}

Result<std::string> desktop_proxy_setting(const Url& url, std::chrono::milliseconds limit) {
  auto job = std::make_shared<Job>();
  // The server's origin only: a path or query (which may carry a token) is none of a proxy script's business.
  job->url = url.scheme + "://" + url.authority + "/";
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(source().mu);
    job->proxies = source().proxies;
    if (const auto it = source().answers.find(job->url); it != source().answers.end()) {
      if (now - it->second.at < kAnswerKept) return it->second.setting;
      source().answers.erase(it);
    }
  }
  if (!job->proxies) return std::string();
  Worker::submit(job);
  {
    std::unique_lock lock(job->mu);
    if (!job->cv.wait_for(lock, limit, [&] { return job->done; })) {
      lock.unlock();
      Worker::abandon(job);
      return fail(fmt::format("the desktop's proxy settings gave no answer within {} ms", limit.count()));
    }
  }
  if (!job->found)
    return fail(fmt::format("the desktop's proxy settings cannot be read: {}", job->found.error().message));
  // The preferred proxy is taken; "direct://" (or nothing) means none.
  std::string setting = job->found->empty() || job->found->front() == "direct://" ? std::string() : job->found->front();
  std::lock_guard lock(source().mu);
  if (source().proxies == job->proxies) {
    if (source().answers.size() >= kAnswersKept) source().answers.clear();
    source().answers[job->url] = Source::Answer{setting, now};
  }
  return setting;
}

Result<std::string> proxy_setting(const Url& url, std::chrono::milliseconds limit) {
  if (no_proxy_matches(no_proxy_from_environment(), url.host)) return std::string();
  std::string setting = proxy_from_environment(url);
  if (!setting.empty()) return setting;
  return desktop_proxy_setting(url, limit);
}

}  // namespace kelvaro::http
