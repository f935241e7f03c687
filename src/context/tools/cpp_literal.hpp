#pragma once
// Writing C++ source text from the build tools.
#include <string>
#include <string_view>

namespace kelvaro::context::tools {

// A narrow string literal holding exactly `s` (octal escapes for anything unusual, so no escape runs on).
inline std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      buf[0] = '\\';
      buf[1] = static_cast<char>('0' + ((c >> 6) & 7));
      buf[2] = static_cast<char>('0' + ((c >> 3) & 7));
      buf[3] = static_cast<char>('0' + (c & 7));
      buf[4] = 0;
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace kelvaro::context::tools
