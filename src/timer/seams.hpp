#pragma once
// The timer's seams to the rest of the program besides the database: the application tracker's usage flush (events,
// windows and notifications go through the shell's interfaces). The set-up hook adapts the real ones; tests record.
#include <string_view>

namespace kelvaro::timer {

// Asks the application tracker to write its accumulated usage rows and waits for its done signal, at most 2 s.
// Called on the timer actor's task; blocks it for the wait. The caller cannot tell a flush from a time-out.
class UsageFlush {
 public:
  virtual ~UsageFlush() = default;
  virtual void request_and_wait() = 0;
};

}  // namespace kelvaro::timer
