// The HTTP client's reading of a response head (status lines, headers, 1xx and redirects, not followed) and body,
// against a loopback server that answers every request with the input's bytes and then closes.
#include <chrono>
#include <string>

#include "platform/base/log.hpp"
#include "platform/http/client.hpp"
#include "raw_ws_server.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server = [] {
    log::set_stdout(false);
    return new test::RawWsServer(/*hold_open=*/false, /*answer_upgrade=*/false);
  }();
  server->set_reply(std::string(reinterpret_cast<const char*>(data), size));
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(5000);
  // A mutated Location may name any host: the reply is read as it stands, never followed.
  options.follow_redirects = false;
  options.proxy = "";
  const http::Client client(std::move(options));
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/x";
  auto sent = client.send(request);
  if (sent) {
    (void)sent->header("Content-Type");
    (void)sent->header("Retry-After");
  }
  return 0;
}
