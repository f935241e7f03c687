#pragma once
// Sets the process's time zone for the life of one test and restores it afterwards.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace kelvaro::test {

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// Clocks jump from -04:00 to -03:00 at local 00:00 on the second Sunday of March (2026-03-08: no local midnight)
// and go back from -03:00 to -04:00 at local 01:00 on the first Sunday of November (2026-11-01: 00:00 twice).
inline constexpr const char* kMidnightDstZone = "AAA4BBB3,M3.2.0/0,M11.1.0/1";

}  // namespace kelvaro::test
