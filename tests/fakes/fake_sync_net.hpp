#pragma once
// A scripted SyncNet: each operation answers from its own queue (front first) and records what it was called
// with. An operation whose queue is empty answers with its default: online for the probe, a transport error for
// the others, so a test that forgot a script sees a failure rather than a silent success.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/net.hpp"

namespace kelvaro::test {

class FakeSyncNet final : public sync::SyncNet {
 public:
  template <typename T>
  using Result = sync::ApiResult<T>;

 private:
  template <typename T>
  static Result<T> transport_error() {
    return tl::unexpected(api::ApiError::other("fake: no scripted answer"));
  }
  template <typename T, typename D>
  static T take(std::deque<T>& queue, D fallback) {
    if (queue.empty()) return T(std::move(fallback));
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
  }
  template <typename F>
  auto locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

 public:
  struct EntriesCall {
    std::string access_token;
    api::sync::SyncClientContext context;
    std::vector<api::sync::SyncTimeEntry> entries;
  };
  template <typename Params>
  struct ParamsCall {
    std::string access_token;
    api::sync::SyncClientContext context;
    Params params;
  };

  // Scripts.
  void push_online(bool online) {
    locked([&] { online_.push_back(online); });
  }
  void push_refresh(Result<api::auth::RefreshResponse> r) {
    locked([&] { refresh_.push_back(std::move(r)); });
  }
  void push_entries(Result<api::sync::SyncTimeEntriesResponse> r) {
    locked([&] { entries_.push_back(std::move(r)); });
  }
  void push_idle(Result<api::sync::IdlePeriodResponse> r) {
    locked([&] { idle_.push_back(std::move(r)); });
  }
  void push_screenshot(Result<api::sync::ScreenshotResponse> r) {
    locked([&] { screenshot_.push_back(std::move(r)); });
  }
  void push_note(Result<api::sync::NoteResponse> r) {
    locked([&] { note_.push_back(std::move(r)); });
  }

  // What was called, in order per operation.
  int online_calls() const {
    return locked([&] { return online_calls_; });
  }
  std::vector<std::string> refresh_calls() const {
    return locked([&] { return refresh_calls_; });
  }
  std::vector<EntriesCall> entries_calls() const {
    return locked([&] { return entries_calls_; });
  }
  std::vector<ParamsCall<api::sync::IdlePeriodParams>> idle_calls() const {
    return locked([&] { return idle_calls_; });
  }
  std::vector<ParamsCall<api::sync::ScreenshotParams>> screenshot_calls() const {
    return locked([&] { return screenshot_calls_; });
  }
  std::vector<ParamsCall<api::sync::NoteParams>> note_calls() const {
    return locked([&] { return note_calls_; });
  }

  bool is_online(const api::ApiClient&) override {
    return locked([&] {
      ++online_calls_;
      return take(online_, true);
    });
  }
  Result<api::auth::RefreshResponse> refresh_token(std::string_view refresh_token) override {
    return locked([&] {
      refresh_calls_.emplace_back(refresh_token);
      return take(refresh_, transport_error<api::auth::RefreshResponse>());
    });
  }
  Result<api::sync::SyncTimeEntriesResponse> sync_time_entries(const api::ApiClient&, std::string_view access_token,
                                                               const api::sync::SyncClientContext& context,
                                                               std::vector<api::sync::SyncTimeEntry> entries) override {
    return locked([&] {
      entries_calls_.push_back({std::string(access_token), context, std::move(entries)});
      return take(entries_, transport_error<api::sync::SyncTimeEntriesResponse>());
    });
  }
  Result<api::sync::IdlePeriodResponse> post_idle_period(const api::ApiClient&, std::string_view access_token,
                                                         const api::sync::SyncClientContext& context,
                                                         const api::sync::IdlePeriodParams& params) override {
    return locked([&] {
      idle_calls_.push_back({std::string(access_token), context, params});
      return take(idle_, transport_error<api::sync::IdlePeriodResponse>());
    });
  }
  Result<api::sync::ScreenshotResponse> upload_screenshot(const api::ApiClient&, std::string_view access_token,
                                                          const api::sync::SyncClientContext& context,
                                                          const api::sync::ScreenshotParams& params) override {
    return locked([&] {
      screenshot_calls_.push_back({std::string(access_token), context, params});
      return take(screenshot_, transport_error<api::sync::ScreenshotResponse>());
    });
  }
  Result<api::sync::NoteResponse> post_note(const api::ApiClient&, std::string_view access_token,
                                            const api::sync::SyncClientContext& context,
                                            const api::sync::NoteParams& params) override {
    return locked([&] {
      note_calls_.push_back({std::string(access_token), context, params});
      return take(note_, transport_error<api::sync::NoteResponse>());
    });
  }

  mutable std::mutex mutex_;
  std::deque<bool> online_;
  std::deque<Result<api::auth::RefreshResponse>> refresh_;
  std::deque<Result<api::sync::SyncTimeEntriesResponse>> entries_;
  std::deque<Result<api::sync::IdlePeriodResponse>> idle_;
  std::deque<Result<api::sync::ScreenshotResponse>> screenshot_;
  std::deque<Result<api::sync::NoteResponse>> note_;
  int online_calls_ = 0;
  std::vector<std::string> refresh_calls_;
  std::vector<EntriesCall> entries_calls_;
  std::vector<ParamsCall<api::sync::IdlePeriodParams>> idle_calls_;
  std::vector<ParamsCall<api::sync::ScreenshotParams>> screenshot_calls_;
  std::vector<ParamsCall<api::sync::NoteParams>> note_calls_;
};

}  // namespace kelvaro::test
