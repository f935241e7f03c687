// Linked into every test and fuzz program: before the first test runs, the HTTP and WebSocket clients are kept to
// loopback addresses, so that no input, redirect, proxy or name can lead a test off the machine.
#include "platform/base/connect_guard.hpp"

namespace {

const bool kLoopbackOnly = [] {
  kelvaro::net::allow_only_loopback();
  return true;
}();

}  // namespace
