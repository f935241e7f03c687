#pragma once
// The line protocol between the main program and kelvaro-helper: one compact JSON object per line, UTF-8, ending
// in one line feed. A request asks for one sample; each valid request gets exactly one answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace kelvaro::app_tracker {

inline constexpr std::uint32_t kHelperProtocolVersion = 1;

// The longest answer line the main program accepts (without its line feed); a longer one is unusable.
inline constexpr std::size_t kMaxHelperLine = 64 * 1024;

struct HelperRequest {
  std::uint32_t v = kHelperProtocolVersion;
  std::string request = "sample";
  bool operator==(const HelperRequest&) const = default;
};

struct HelperWindow {
  std::string app;
  std::string title;
  bool operator==(const HelperWindow&) const = default;
};

struct HelperResponse {
  std::uint32_t v = kHelperProtocolVersion;
  std::optional<HelperWindow> window;
  std::optional<std::string> error;
  std::optional<std::string> url;
  bool operator==(const HelperResponse&) const = default;
};

// Compact JSON text followed by one line feed. Absent optional values are left out.
std::string to_line(const HelperRequest& request);
std::string to_line(const HelperResponse& response);

// Reads one line (without its line feed; Unicode white space around the object is ignored). Errors: not JSON, not
// an object, a key given twice, a required key missing, a value of the wrong type or out of range. Unknown keys
// are skipped; null for an optional key means absent.
[[nodiscard]] Result<HelperRequest> parse_request(std::string_view line);
[[nodiscard]] Result<HelperResponse> parse_response(std::string_view line);

// The request line the main program sends: {"v":1,"request":"sample"} and a line feed.
const std::string& sample_request_line();

}  // namespace kelvaro::app_tracker
