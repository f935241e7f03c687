// Both directions of the helper's line protocol: a line read as a request (the helper's side) and as an answer (the
// program's side); whatever reads writes back to a line that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_tracker/helper_protocol.hpp"

using namespace kelvaro;
using namespace kelvaro::app_tracker;

namespace {

template <class Message, class Parse>
void round_trip(std::string_view line, Parse parse) {
  auto read = parse(line);
  if (!read) return;
  auto written = to_line(*read);
  written.pop_back();  // the line feed
  auto again = parse(written);
  if (!again || !(*again == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  round_trip<HelperRequest>(line, [](std::string_view l) { return parse_request(l); });
  round_trip<HelperResponse>(line, [](std::string_view l) { return parse_response(l); });
  return 0;
}
