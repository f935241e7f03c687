#include "platform/base/clock.hpp"

namespace kelvaro {

std::shared_ptr<Clock> SystemClock::shared() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace kelvaro
