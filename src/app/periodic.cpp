#include "app/periodic.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/guard.hpp"

namespace kelvaro::app {

std::chrono::seconds phase_of(std::string_view text, std::chrono::seconds period) {
  if (period.count() <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<std::int64_t>(fnv1a_64(text) % static_cast<std::uint64_t>(period.count())));
}

void PeriodicSchedule::fire(MonoTime now) {
  if (now < due_ + period_) {
    due_ += period_;
    return;
  }
  // Late: the ticks up to now are dropped and the grid resumes after now.
  const auto since_first = now - first_;
  const auto steps = since_first / period_ + 1;
  due_ = first_ + steps * period_;
}

namespace {

class SteadySleeper final : public Sleeper {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(MonoTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() {
  return std::make_shared<SteadySleeper>();
}

rt::Task<void> run_periodic(std::string name, std::shared_ptr<Sleeper> sleeper,
                            std::chrono::steady_clock::duration phase, std::chrono::steady_clock::duration period,
                            std::function<rt::Task<void>(std::uint64_t)> pass) {
  if (phase.count() > 0) {
    auto wait = sleeper->sleep_until(sleeper->now() + phase);
    co_await std::move(wait);
  }
  PeriodicSchedule schedule(sleeper->now(), period);
  rt::StepGuard guard(std::move(name));
  for (std::uint64_t n = 0;; ++n) {
    if (sleeper->now() < schedule.due()) {
      auto wait = sleeper->sleep_until(schedule.due());
      co_await std::move(wait);
    }
    schedule.fire(sleeper->now());
    auto work = guard.run(pass(n));
    co_await std::move(work);
  }
}

}  // namespace kelvaro::app
