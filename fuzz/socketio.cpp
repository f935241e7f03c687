// The realtime socket's Socket.IO frame reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "realtime/protocol.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = realtime::classify(text);
  (void)frame;
  return 0;
}
