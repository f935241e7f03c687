#pragma once
// An interval on an Asio executor whose missed ticks are skipped: after a stall the next tick comes at the next
// whole multiple of the period from the start. The first tick completes at once.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvaro::tracker {

class SkippingInterval {
 public:
  SkippingInterval(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period)
      : timer_(ex), period_(period), start_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> tick() {
    const auto now = std::chrono::steady_clock::now();
    auto due = start_;
    if (ticks_ > 0) {
      due = last_due_ + period_;
      if (now > due) due = start_ + ((now - start_) / period_ + 1) * period_;
    }
    ++ticks_;
    last_due_ = due;
    timer_.expires_at(due);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_due_{};
  unsigned long ticks_ = 0;
};

}  // namespace kelvaro::tracker
