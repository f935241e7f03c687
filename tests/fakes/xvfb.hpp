#pragma once
// A private X server for x11-labelled tests and benchmarks: Xvfb started with -displayfd (it picks a free display
// number) and stopped by its pid. No window manager runs on it.
#include <sys/types.h>

#include <string>

namespace kelvaro::test {

class Xvfb {
 public:
  // Starts the server with one screen of `screen` ("WxHxD") and waits (at most 20 s) until it reports its display.
  // Throws std::runtime_error on failure.
  explicit Xvfb(const std::string& screen = "800x600x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kelvaro::test
