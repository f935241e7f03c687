#pragma once
// For tests only: the HTTP client then trusts nothing but the authorities in `ca_file` (instead of the system's
// roots), so a test can speak to a loopback server whose certificate its own authority issued. Verification of the
// peer and its host name stays as it is.
#include <string>

namespace kelvaro::http::detail {

void trust_only_for_tests(std::string ca_file);

}  // namespace kelvaro::http::detail
