#pragma once
// A private Xvfb for one test: started with -displayfd, stopped by its pid.
#include <sys/types.h>

#include <string>

namespace kelvaro::screenshot::test {

class Xvfb {
 public:
  // `screen` like "3840x2160x24". Check `ok()` before use.
  explicit Xvfb(const std::string& screen);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kelvaro::screenshot::test
