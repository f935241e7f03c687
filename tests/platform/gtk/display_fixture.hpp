#pragma once
// A private X server (Xvfb) and session bus for GUI tests, started before GTK and stopped by pid.
#include <sys/types.h>

#include <string>

namespace kelvaro::test {

class DisplayFixture {
 public:
  // Starts both and points DISPLAY and DBUS_SESSION_BUS_ADDRESS at them; throws std::runtime_error on failure.
  DisplayFixture();
  ~DisplayFixture();
  DisplayFixture(const DisplayFixture&) = delete;
  DisplayFixture& operator=(const DisplayFixture&) = delete;

 private:
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
};

}  // namespace kelvaro::test
