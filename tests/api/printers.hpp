#pragma once
// How test failures show the records of the API client.
#include <ostream>

#include "api/error.hpp"
#include "network/snapshot.hpp"

namespace kelvaro::api {
inline void PrintTo(const ApiError& e, std::ostream* os) {
  static const char* const kinds[] = {"Server", "Status", "Other"};
  *os << kinds[static_cast<int>(e.kind())] << "(" << e.to_string() << ")";
}
}  // namespace kelvaro::api

namespace kelvaro::network {
inline void PrintTo(const NetworkSnapshot& s, std::ostream* os) {
  *os << "{ip=" << s.public_ip.value_or("<none>") << " mac=" << s.gateway_mac.value_or("<none>")
      << " reason=" << s.unavailability_reason.value_or("<none>") << "}";
}
}  // namespace kelvaro::network
