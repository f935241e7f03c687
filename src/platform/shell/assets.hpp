#pragma once
// What the shell serves under app://. The application context implements AssetProvider over its embedded table
// (with its own lookup and fallback rules); the shell only maps a request to `serve` and the answer to a response.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::shell {

struct Asset {
  std::string mime_type;            // e.g. "text/html", "text/javascript", "image/png"
  std::vector<std::uint8_t> bytes;  // the decompressed file, owned by the caller
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // `request_path` is the path of the request URL exactly as it arrived: still percent-encoded, without scheme,
  // host, query or fragment (for "app://localhost/about?version=1" it is "/about"). nullopt: nothing to serve
  // (the shell answers 404). Called on worker threads, possibly several at once: implementations must be
  // thread-safe and must not touch GTK.
  virtual std::optional<Asset> serve(std::string_view request_path) const = 0;
};

}  // namespace kelvaro::shell
