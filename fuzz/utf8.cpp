// The UTF-8 helpers, with the properties their callers count on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/utf8.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = utf8::is_valid(text);
  const auto lossy = utf8::lossy(text);
  if (!utf8::is_valid(lossy)) std::abort();
  if (valid && lossy != text) std::abort();
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{3}, size / 2, size}) {
    const auto cut = utf8::cut(lossy, max);
    if (cut.size() > max || lossy.substr(0, cut.size()) != cut || !utf8::is_valid(cut)) std::abort();
  }
  if (valid) {
    (void)utf8::contains_unicode_space(text);
    const auto trimmed = utf8::trim_unicode_space(text);
    if (!utf8::is_valid(trimmed)) std::abort();
  } else {
    (void)utf8::trim_unicode_space(text);
  }
  return 0;
}
