#pragma once
// The body of kelvaro-helper: serves request lines from one descriptor, answers on another, and ends the process
// once no valid request has come for a while.
#include <chrono>

namespace kelvaro::helper {

struct ServeOptions {
  int in_fd = 0;
  int out_fd = 1;
  // The process ends with status 0 at the first once-a-second check at which the whole-second wall clock is this
  // far past the last valid request (or the start).
  std::chrono::seconds idle_exit{30};
};

// Starts the watchdog and answers each valid request with one line until the input ends, cannot be read or holds a
// line that is not UTF-8. Returns the exit status: 0, or 1 when the watchdog cannot be started.
int serve(const ServeOptions& options);

}  // namespace kelvaro::helper
