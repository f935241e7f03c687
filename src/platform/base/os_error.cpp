#include "platform/base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kelvaro {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r (thread-safe): returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace kelvaro
