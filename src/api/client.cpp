#include "api/client.hpp"

namespace kelvaro::api {

http::Headers desktop_default_headers() {
  return {{"x-client-type", "DESKTOP"}};
}

ApiClient make_client(ApiRoot root, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.default_headers = desktop_default_headers();
  options.timeout = timeout;
  return ApiClient(std::move(root), http::Client(std::move(options)));
}

}  // namespace kelvaro::api

namespace kelvaro::api::auth {

ApiClient build_client(const ApiRoot& root) {
  return make_client(root, std::chrono::seconds(30));
}

}  // namespace kelvaro::api::auth
