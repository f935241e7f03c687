#pragma once
// A process-wide switch that keeps every connection the program's HTTP and WebSocket clients open on this machine's
// loopback addresses (127.0.0.0/8 and ::1). The test and fuzz programs turn it on before their first test; the
// product never does. Once on it stays on. Any thread.
#include <sys/socket.h>

#include <string>

#include "platform/base/result.hpp"

namespace kelvaro::net {

void allow_only_loopback();
bool only_loopback();

// Whether `address` is a loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const sockaddr* address, socklen_t length);

// With the switch on, fails for an address outside loopback: "connecting to {address} is not allowed here: this
// program reaches only loopback addresses (127.0.0.0/8, ::1)". Every connect of the clients asks first.
[[nodiscard]] Result<void> check_connect(const sockaddr* address, socklen_t length);

}  // namespace kelvaro::net
