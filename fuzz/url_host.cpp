// URL and host parsing: application-usage addresses, the WebSocket URL, the API root's host and the realtime
// socket URL made from a root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/root.hpp"
#include "app_tracker/url.hpp"
#include "platform/websocket/websocket.hpp"
#include "realtime/protocol.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app_tracker::looks_like_url(text);
  if (auto host = app_tracker::url_host(text)) (void)app_tracker::url_host("https://" + *host + "/");
  (void)app_tracker::reduce_to_host(text);
  (void)ws::parse_url(text);
  (void)api::ApiRoot::for_host(text);
  (void)realtime::socket_url(text, "wss://fallback.test/socket.io/");
  return 0;
}
