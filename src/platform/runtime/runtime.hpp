#pragma once
// The program's asynchronous runtime: a multi-threaded io_context that runs every actor, periodic job and command
// body as C++20 coroutines, and a blocking pool for work that would hold a runtime thread (file reads, HTTP calls,
// screen capture). Signals, intervals and sleeps live here too; the bounded channel is in channel.hpp.
// The wake-up/time-out races of these primitives are settled under one mutex each (wait.hpp) and exercised by the
// stress tests in tests/platform/runtime, which CI also runs under ThreadSanitizer.
//
// Awaiting, everywhere in the program: build the awaitable in a statement of its own, then `co_await
// std::move(op)`, and let a callable handed to run_blocking capture references only (the awaiting frame keeps
// what they refer to alive). g++ 12 destroys the temporaries of a co_await operand twice, so an awaitable built
// inside the co_await expression, or a callable owning handles, would be destroyed under the task. It also
// miscompiles a co_await inside a loop condition or a conditional expression.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace kelvaro::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;
using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {
// Logs the exception that ended a spawned task (a task never takes the process down).
void report_task_exception(std::exception_ptr e) noexcept;
// The blocking pool of the runtime whose thread calls, else a process-wide fallback pool.
asio::thread_pool& current_blocking_pool();
}  // namespace detail

// How a thread outside the runtime reaches one of its tasks (a timer cancelled, a handler posted). The io_context's
// teardown walks its queues of handlers, timers and channels without the locks such a waker takes, so the wake must
// never overlap it: it runs under the gate of the task's io_context, which closes when the runtime stops (a bare
// io_context's when it shuts down). A closed gate runs nothing; the task the wake was for never resumes anyway.
class WakeGate {
 public:
  // Runs f() unless the gate is closed; true when it ran.
  template <class F>
  bool run(F&& f) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    std::forward<F>(f)();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
};

// The gate of the io_context `ex` runs on; it may outlive the io_context.
std::shared_ptr<WakeGate> wake_gate(const Executor& ex);

class Runtime {
 public:
  // `threads` run the io_context; `blocking_threads` serve run_blocking.
  explicit Runtime(std::size_t threads = 4, std::size_t blocking_threads = 4);
  // Stops and joins (see stop()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Starts a task: `f` is a callable returning Task<void> (kept alive with the task, so lambdas may capture)
  // or a Task<void>. An exception that ends the task is logged. Any thread may call.
  // Each task runs on a strand of its own: the branches of `a || b` inside it are started on the task's executor,
  // and Asio's parallel group is not safe when a branch completes on one thread while the group is still being
  // started or cancelled on another (the winner could resume the task and free the loser's timer under it).
  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(asio::make_strand(io_), std::forward<F>(f), [](std::exception_ptr e) {
      if (e) detail::report_task_exception(e);
    });
  }

  // Runs a task to its end and returns its result (or rethrows its exception). Call from a thread that is not
  // one of the runtime's (set-up, tests); from one of its own threads it would wait for itself, so it throws
  // std::logic_error instead.
  template <class T>
  T block_on(Task<T> task) {
    if (current() == this) throw std::logic_error("Runtime::block_on called from one of the runtime's threads");
    auto fut = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    return fut.get();
  }

  // co_await run_blocking(f): runs f() on the blocking pool and resumes with its result (or its exception).
  template <class F>
  auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool_, [g = std::move(f)]() mutable -> Task<R> { co_return g(); }, asio::use_awaitable);
  }

  // Ends the runtime: pending tasks are abandoned (their frames are destroyed with the io_context), the threads
  // and the blocking pool are joined, then the wake gate closes. Idempotent.
  void stop();

  // The runtime whose io_context thread is calling, or null.
  static Runtime* current();

 private:
  asio::io_context io_;
  std::shared_ptr<WakeGate> gate_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// co_await run_blocking(f) from a task: f() on the blocking pool of the runtime the task runs on.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      detail::current_blocking_pool(), [g = std::move(f)]() mutable -> Task<R> { co_return g(); }, asio::use_awaitable);
}

Task<void> sleep_for(Duration d);

// A stored wake-up: at most one permit is kept. notify_one() wakes one waiting task, or stores the permit when
// none waits (a second notify while a permit is stored does nothing). Any thread may notify; it must outlive the
// tasks that wait on it.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Takes the stored permit, if any, without waiting.
  bool try_take();
  Task<void> wait();
  // True when a permit was taken; false after `timeout` (the permit, if it comes later, stays stored).
  Task<bool> wait_for(Duration timeout);

 private:
  Task<bool> wait_until(MonoTime deadline);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A broadcast that stores nothing: notify_waiters() wakes only the waits registered before it. A task that must
// see the answer to something it triggers registers first, then triggers, then waits:
//   auto w = sig.register_waiter(); send(...); bool done = co_await w.wait_for(3s);
// Any thread may register or notify.
class WaitSignal {
 public:
  struct State;
  class Waiter {
   public:
    // True once the signal fired after registration; false after `timeout`.
    Task<bool> wait_for(Duration timeout);
    Task<void> wait();
    bool fired() const;

   private:
    friend class WaitSignal;
    Waiter(std::shared_ptr<State> s, std::uint64_t gen) : state_(std::move(s)), gen_(gen) {}
    std::shared_ptr<State> state_;
    std::uint64_t gen_;
  };

  WaitSignal();
  ~WaitSignal();
  WaitSignal(const WaitSignal&) = delete;
  WaitSignal& operator=(const WaitSignal&) = delete;

  Waiter register_waiter();
  void notify_waiters();

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// Where the intervals of one io_context are due next, so that one may share another's wake-up.
class TickBoard;

// Another interval's next expiry and its period, as the board lists them.
struct BoardEntry {
  MonoTime at;
  Duration period;
};

// When to wake for a tick due at `due` that may move up to half of `period` either way to fall on a tick of one of
// `others` (each ticks at its `at` plus whole periods): the nearest such tick that is after `now` and at least half a
// period after `last` (the previous wake), else `due` itself. A tick already late (`due` <= `now`) is not moved.
MonoTime shared_wake(MonoTime due, Duration period, MonoTime last, MonoTime now, const std::vector<BoardEntry>& others);
}  // namespace detail

// Periodic ticks on a fixed grid: the first tick is immediate, then one every `period`. A late tick does not burst:
// when ticks were missed, the next tick() completes once at once and the following one is at the next multiple of
// the period after now. One task owns an Interval.
// A sharing interval (Wake::shared) wakes for each later tick at the nearest tick of another interval of its
// io_context that falls within half a period of it, though never within half a period of its previous wake: two grids
// out of step are then served by one wake-up instead of two. Its grid and the due times tick() returns stay its own;
// a tick may then complete up to half a period before or after it is due.
class Interval {
 public:
  enum class Wake { own, shared };
  Interval(Executor ex, Duration period, Wake wake = Wake::own);
  ~Interval();
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;
  // Waits for the next tick and returns the time it was due.
  Task<MonoTime> tick();
  Duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Duration period_;
  Wake wake_;
  MonoTime next_;
  MonoTime last_wake_;
  std::shared_ptr<detail::TickBoard> board_;
};

}  // namespace kelvaro::rt
