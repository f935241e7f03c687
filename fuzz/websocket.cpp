// The WebSocket reader: after a correct upgrade the server sends the input's bytes as they are (frames of any kind,
// masked, fragmented, oversized, broken) and closes; every read must end, with a message or a reason.
#include <chrono>
#include <string>

#include "platform/base/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/websocket/websocket.hpp"
#include "raw_ws_server.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* runtime = new rt::Runtime(1, 1);
  static auto* server = new test::RawWsServer(/*hold_open=*/false);
  server->set_reply(std::string(reinterpret_cast<const char*>(data), size));
  runtime->block_on([]() -> rt::Task<void> {
    auto opening = ws::open(server->url(), {});
    auto conn = co_await std::move(opening);
    if (!conn) co_return;
    for (;;) {
      auto reading = (*conn)->next(5s);
      const auto m = co_await std::move(reading);
      if (m.kind != ws::Message::Kind::Text && m.kind != ws::Message::Kind::Binary) break;
    }
  }());
  return 0;
}
