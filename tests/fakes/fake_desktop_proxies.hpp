#pragma once
// The desktop's proxy settings as a test sets them: one answer for every URL (or a failure), the URLs asked, and a
// gate that holds every lookup until the test opens it (a desktop that does not answer). Installed for the scope of
// a `ScopedDesktopProxies`.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/desktop_proxy.hpp"

namespace kelvaro::test {

class FakeDesktopProxies final : public http::DesktopProxies {
 public:
  explicit FakeDesktopProxies(std::vector<std::string> answer = {"direct://"}) : answer_(std::move(answer)) {}

  Result<std::vector<std::string>> lookup(const std::string& url) override {
    std::unique_lock lock(mu_);
    asked_.push_back(url);
    cv_.wait(lock, [&] { return !held_; });
    if (!failure_.empty()) return fail(failure_);
    return answer_;
  }

  void answer(std::vector<std::string> proxies) {
    std::lock_guard lock(mu_);
    answer_ = std::move(proxies);
    failure_.clear();
  }
  void fail_with(std::string reason) {
    std::lock_guard lock(mu_);
    failure_ = std::move(reason);
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> answer_;
  std::string failure_;
  std::vector<std::string> asked_;
  bool held_ = false;
};

// Puts `fake` in as the desktop's settings and, on leaving, what was there before. A held fake is released first, so
// that no lookup is left waiting on it.
class ScopedDesktopProxies {
 public:
  explicit ScopedDesktopProxies(std::shared_ptr<FakeDesktopProxies> fake)
      : fake_(std::move(fake)), before_(http::desktop_proxies()) {
    http::set_desktop_proxies(fake_);
  }
  ~ScopedDesktopProxies() {
    fake_->release();
    http::set_desktop_proxies(before_);
  }
  ScopedDesktopProxies(const ScopedDesktopProxies&) = delete;
  ScopedDesktopProxies& operator=(const ScopedDesktopProxies&) = delete;

 private:
  std::shared_ptr<FakeDesktopProxies> fake_;
  std::shared_ptr<http::DesktopProxies> before_;
};

}  // namespace kelvaro::test
