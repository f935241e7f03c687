#pragma once
// What keeps an actor alive through a step that throws. Every actor's loop runs its steps (one tick, one command,
// one pass, one connection) through its StepGuard: an exception ends the step, not the actor; it is logged and the
// loop goes on with its own pace or back-off. A run of failures with the same text is logged once at Error (the
// rest at Debug), and again once a step has succeeded or the text changes.
// One task owns a StepGuard; it is not shared between threads.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace kelvaro::rt {

class StepGuard {
 public:
  // `actor` names the loop in the log line: "[runtime] {actor}: step failed: {what} \u2014 going on".
  explicit StepGuard(std::string actor) : actor_(std::move(actor)) {}

  // Awaits `step`: its value, or nothing when it threw.
  template <class T>
  Task<std::optional<T>> run(Task<T> step) {
    std::exception_ptr error;
    try {
      T value = co_await std::move(step);
      succeeded();
      co_return std::optional<T>(std::move(value));
    } catch (...) {
      error = std::current_exception();
    }
    failed(error);
    co_return std::nullopt;
  }
  // Awaits `step`: true when it ended normally, false when it threw.
  Task<bool> run(Task<void> step);

  // Calls `f()`: true when it returned, false when it threw.
  template <class F>
  bool call(F&& f) noexcept {
    try {
      std::forward<F>(f)();
    } catch (...) {
      failed(std::current_exception());
      return false;
    }
    succeeded();
    return true;
  }

  // For loops that catch by themselves.
  void failed(std::exception_ptr error) noexcept;
  void succeeded() noexcept { last_.reset(); }

 private:
  std::string actor_;
  std::optional<std::string> last_;  // the text of the failure reported last, until a step succeeds
};

}  // namespace kelvaro::rt
