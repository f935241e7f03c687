// RFC 3339 instants as the server and the store write them: whatever reads must write back and read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/time.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = timefmt::parse_rfc3339(text);
  if (!t) return 0;
  const auto again = timefmt::parse_rfc3339(timefmt::rfc3339_full(*t));
  if (!again || timefmt::rfc3339_full(*again) != timefmt::rfc3339_full(*t)) std::abort();
  (void)timefmt::rfc3339_z(*t);
  (void)timefmt::rfc3339_shortest(*t);
  (void)timefmt::unix_seconds(*t);
  return 0;
}
