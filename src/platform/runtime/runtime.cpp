#include "platform/runtime/runtime.hpp"

#include <mutex>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/log.hpp"
#include "platform/runtime/guard.hpp"
#include "platform/runtime/wait.hpp"

namespace kelvaro::rt {

namespace {

constexpr std::string_view kTarget = "kelvaro_lib::platform::runtime";

thread_local Runtime* t_current = nullptr;

// Holds an io_context's wake gate and closes it when the io_context shuts down.
class GateService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { gate->close(); }
  const std::shared_ptr<WakeGate> gate = std::make_shared<WakeGate>();
};

asio::execution_context::id GateService::id;

}  // namespace

std::shared_ptr<WakeGate> wake_gate(const Executor& ex) {
  return asio::use_service<GateService>(asio::query(ex, asio::execution::context_as<asio::execution_context&>)).gate;
}

namespace detail {

void report_task_exception(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, "[runtime] task ended with an error: {}", ex.what());
  } catch (...) {
    log::error(kTarget, "[runtime] task ended with an unknown error");
  }
}

asio::thread_pool& current_blocking_pool() {
  if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
  static asio::thread_pool* fallback = new asio::thread_pool(2);  // lives for the whole process
  return *fallback;
}

}  // namespace detail

Task<bool> StepGuard::run(Task<void> step) {
  std::exception_ptr error;
  try {
    co_await std::move(step);
    succeeded();
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  failed(error);
  co_return false;
}

void StepGuard::failed(std::exception_ptr error) noexcept {
  try {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (last_ == what) {
      log::debug(kTarget, "[runtime] {}: step failed again: {}", actor_, log::escape(what));
      return;
    }
    log::error(kTarget, "[runtime] {}: step failed: {} \u2014 going on", actor_, log::escape(what));
    last_ = std::move(what);
  } catch (...) {
    // Reporting must not end the loop either.
  }
}

// The io_context is told to expect one thread, though several run it: with that hint Asio's scheduler keeps what a
// runtime thread makes ready (a wait it wakes, a handler it posts, the timers it took from the reactor) on that
// thread, which runs it next, where a larger hint wakes another thread for each, and another still to take over the
// reactor. One timer expiry, and every task it wakes in turn, is then one thread woken instead of two or three.
// Its queues stay locked (only the "unsafe" hints drop that); a handler from any other thread (the UI, the blocking
// pool, a listener) still wakes one parked thread, so the others keep serving while one task's step runs long.
// What a runtime thread readies waits for its current handler to return: no task blocks a runtime thread on
// another task.
constexpr int kConcurrencyHint = 1;

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : io_(kConcurrencyHint),
      gate_(wake_gate(io_.get_executor())),
      work_(io_.get_executor()),
      pool_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_current = this;
      io_.run();
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own tasks: that thread ends when the task returns
    } else {
      t.join();
    }
  }
  pool_.stop();
  pool_.join();
  gate_->close();  // before the io_context's teardown, which comes with the Runtime's end
}

Runtime* Runtime::current() {
  return t_current;
}

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---- Notify ----

struct Notify::Impl {
  std::mutex mu;
  bool permit = false;
  std::deque<detail::Listed<detail::WaitNode>> waiters;
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(impl_->mu);
  while (!impl_->waiters.empty()) {
    const auto w = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
    if (detail::wake(w, true)) return;
  }
  impl_->permit = true;
}

bool Notify::try_take() {
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->permit, false);
}

Task<void> Notify::wait() {
  co_await wait_until(MonoTime::max());
}

Task<bool> Notify::wait_for(Duration timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

Task<bool> Notify::wait_until(MonoTime deadline) {
  Impl& im = *impl_;
  auto node = std::make_shared<detail::WaitNode>(co_await asio::this_coro::executor);
  const auto r = co_await detail::park(
      im.mu, node, deadline,
      [&] {
        if (std::exchange(im.permit, false)) return true;
        im.waiters.emplace_back(node);
        return false;
      },
      [&] { detail::erase_node(im.waiters, node.get()); });
  // A wait cancelled by its task that took the permit at the same moment puts it back.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (r != detail::Parked::timed_out && cs.cancelled() != asio::cancellation_type::none) {
    notify_one();
    co_return false;
  }
  co_return r != detail::Parked::timed_out;
}

// ---- WaitSignal ----

struct WaitSignal::State {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::vector<detail::Listed<detail::WaitNode>> waiting;
};

WaitSignal::WaitSignal() : state_(std::make_shared<State>()) {}
WaitSignal::~WaitSignal() = default;

WaitSignal::Waiter WaitSignal::register_waiter() {
  std::lock_guard lock(state_->mu);
  return Waiter(state_, state_->generation);
}

void WaitSignal::notify_waiters() {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  for (const auto& w : state_->waiting) detail::wake(w, true);
  state_->waiting.clear();
}

bool WaitSignal::Waiter::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->generation != gen_;
}

Task<bool> WaitSignal::Waiter::wait_for(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  State& st = *state_;
  auto node = std::make_shared<detail::WaitNode>(co_await asio::this_coro::executor);
  const auto r = co_await detail::park(
      st.mu, node, deadline,
      [&] {
        if (st.generation != gen_) return true;
        st.waiting.emplace_back(node);
        return false;
      },
      [&] { detail::erase_node(st.waiting, node.get()); });
  co_return r != detail::Parked::timed_out;
}

Task<void> WaitSignal::Waiter::wait() {
  for (;;) {
    // (a co_await inside a loop condition is miscompiled by g++ 12)
    const bool fired = co_await wait_for(std::chrono::hours(24));
    if (fired) co_return;
  }
}

// ---- Interval ----

namespace detail {

// Guarded by its own mutex: the intervals of an io_context tick on any of its threads.
class TickBoard {
 public:
  void set(const Interval* who, MonoTime at, Duration period) {
    std::lock_guard lock(mu_);
    for (auto& [w, e] : entries_) {
      if (w == who) {
        e = {at, period};
        return;
      }
    }
    entries_.push_back({who, {at, period}});
  }
  void erase(const Interval* who) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [who](const auto& e) { return e.first == who; });
  }
  std::vector<BoardEntry> others(const Interval* who) const {
    std::lock_guard lock(mu_);
    std::vector<BoardEntry> out;
    out.reserve(entries_.size());
    for (const auto& [w, e] : entries_) {
      if (w != who) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<const Interval*, BoardEntry>> entries_;
};

MonoTime shared_wake(MonoTime due, Duration period, MonoTime last, MonoTime now,
                     const std::vector<BoardEntry>& others) {
  if (due <= now || period <= Duration::zero()) return due;
  const Duration reach = period / 2;
  MonoTime best = due;
  Duration best_distance = Duration::max();
  const auto consider = [&](MonoTime t) {
    if (t <= now || t - last < reach) return;
    const Duration distance = t < due ? due - t : t - due;
    if (distance > reach || distance >= best_distance) return;
    best = t;
    best_distance = distance;
  };
  for (const BoardEntry& e : others) {
    if (e.period <= Duration::zero()) continue;
    // The other's ticks either side of `due`.
    MonoTime before = e.at;
    if (due >= e.at) before += ((due - e.at) / e.period) * e.period;
    consider(before);
    if (before <= due) consider(before + e.period);
  }
  return best;
}

}  // namespace detail

namespace {

// Holds an io_context's tick board; the intervals share it, so it lives as long as the last of them.
class BoardService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BoardService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  const std::shared_ptr<detail::TickBoard> board = std::make_shared<detail::TickBoard>();
};

asio::execution_context::id BoardService::id;

}  // namespace

Interval::Interval(Executor ex, Duration period, Wake wake)
    : timer_(ex),
      period_(period),
      wake_(wake),
      next_(std::chrono::steady_clock::now()),
      last_wake_(next_),
      board_(asio::use_service<BoardService>(asio::query(ex, asio::execution::context_as<asio::execution_context&>))
                 .board) {}

Interval::~Interval() {
  board_->erase(this);
}

Task<MonoTime> Interval::tick() {
  MonoTime wake = next_;
  if (wake_ == Wake::shared) {
    wake = detail::shared_wake(next_, period_, last_wake_, std::chrono::steady_clock::now(), board_->others(this));
  }
  last_wake_ = wake;
  board_->set(this, wake, period_);
  timer_.expires_at(wake);
  co_await timer_.async_wait(asio::use_awaitable);
  const MonoTime due = next_;
  const MonoTime now = std::chrono::steady_clock::now();
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;  // skip the missed ticks
  co_return due;
}

}  // namespace kelvaro::rt
