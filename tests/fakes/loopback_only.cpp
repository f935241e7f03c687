// Linked into every test and fuzz program: before the first test runs, the HTTP and WebSocket clients are kept to
// loopback addresses, so that no input, redirect, proxy or name can lead a test off the machine. GIO's proxy
// resolver is its plain one (always "direct://"), so that the proxy settings of the desktop the tests run on never
// steer a request; the programs the tests start inherit that. A test of the desktop's settings sets its own.
#include <cstdlib>

#include "platform/base/connect_guard.hpp"

namespace {

const bool kLoopbackOnly = [] {
  kelvaro::net::allow_only_loopback();
  ::setenv("GIO_USE_PROXY_RESOLVER", "dummy", 1);
  return true;
}();

}  // namespace
