#pragma once
// Shared cells handed between the timer, the capture actors, the sync engine and the commands. Copying a handle
// shares the cell. Signals (one-permit notify, wake-the-waiters) live in the runtime (platform/runtime).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvaro {

namespace rt {
class Notify;
}

// Wakes the sync loop before its wait ends: one stored permit, set by an actor that has something new to upload; the
// sync loop waits on it.
using SyncWakeSignal = std::shared_ptr<rt::Notify>;

// An atomic flag shared by handle (TrackingFlag, OnBreakFlag, ExplicitStopFlag).
class SharedFlag {
 public:
  SharedFlag() : v_(std::make_shared<std::atomic<bool>>(false)) {}
  bool load() const { return v_->load(); }
  void store(bool b) const { v_->store(b); }
  bool exchange(bool b) const { return v_->exchange(b); }

 private:
  std::shared_ptr<std::atomic<bool>> v_;
};

using TrackingFlag = SharedFlag;      // true while a work session is counted
using OnBreakFlag = SharedFlag;       // true while a break runs
using ExplicitStopFlag = SharedFlag;  // set at a Stop command; the screenshot actor takes it back

// A value behind a lock, shared by handle; readers take a copy. Critical sections are a copy or an assignment, so a
// plain mutex serves where the program's design speaks of an asynchronous mutex.
template <class T>
class SharedValue {
 public:
  SharedValue() : s_(std::make_shared<State>()) {}
  explicit SharedValue(T initial) : s_(std::make_shared<State>()) { s_->value = std::move(initial); }
  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  void set(T v) const {
    std::lock_guard lock(s_->mu);
    s_->value = std::move(v);
  }
  // Runs f(T&) under the lock and returns its result.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(s_->mu);
    return f(s_->value);
  }

 private:
  struct State {
    std::mutex mu;
    T value{};
  };
  std::shared_ptr<State> s_;
};

using CurrentSlotCell = SharedValue<std::optional<std::int64_t>>;  // row id of the open WORK slot
using CurrentProjectCell = SharedValue<std::optional<std::string>>;
using ActiveAppCell = SharedValue<std::string>;  // foreground application name
// Unknown (none), online (true) or offline (false), as the sync engine last saw it.
using OnlineStatusCache = SharedValue<std::optional<bool>>;
// The organisation's tracking settings in force (models/tracking_settings.hpp), read by the timer and the actors.
struct TrackingSettings;
using SharedTrackingSettings = SharedValue<TrackingSettings>;

}  // namespace kelvaro
