// The program as the whole-program tests run it: the product's entry, with the test's own loopback server as its
// server (port in KELVARO_TEST_SERVER_PORT). Without a usable port it does not start, so a test can never reach
// whatever else listens on the development server's port; and its connections are kept to loopback addresses.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "api/root.hpp"
#include "platform/base/connect_guard.hpp"
#include "program/run.hpp"

int main() {
  // Nothing a test sets up (a redirect, a proxy, a name) takes the program off the machine.
  kelvaro::net::allow_only_loopback();
  const char* given = std::getenv("KELVARO_TEST_SERVER_PORT");
  const std::string_view text = given ? given : "";
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  auto root = kelvaro::api::ApiRoot::loopback(port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !root) {
    std::fprintf(stderr,
                 "kelvaro-test-program: KELVARO_TEST_SERVER_PORT must be the port of the test's own server "
                 "(given: '%.*s')\n",
                 static_cast<int>(text.size()), text.data());
    return 2;
  }
  return kelvaro::run(*root);
}
