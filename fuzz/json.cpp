// The strict JSON reader, the field readers over what it read, and the writer back to text (a duplicate key's
// marker is no JSON value, so what is written need not read again).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"

using namespace kelvaro;

namespace {

template <class T>
void read_fields(const json::Json& value) {
  for (const char* key : {"a", "id", ""}) {
    (void)json::opt<T>(value, key);
    (void)json::req<T>(value, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse_strict(text);
  if (!parsed) return 0;
  read_fields<std::string>(*parsed);
  read_fields<bool>(*parsed);
  read_fields<double>(*parsed);
  read_fields<std::int64_t>(*parsed);
  read_fields<std::int32_t>(*parsed);
  read_fields<std::uint64_t>(*parsed);
  read_fields<std::uint32_t>(*parsed);
  read_fields<std::uint16_t>(*parsed);
  read_fields<std::uint8_t>(*parsed);
  (void)json::dump(*parsed);
  return 0;
}
