#pragma once
// The sleeps of the tracker's polling threads, cut short when the thread's stop is requested. One for the thread's
// life: a condition variable made per sleep would allocate on every poll.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kelvaro::tracker {

class Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, d, [] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace kelvaro::tracker
