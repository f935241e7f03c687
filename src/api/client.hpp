#pragma once
// The client every server call goes through: the API root together with an HTTP client that carries the desktop
// default header and a total time-out. Immutable; any thread may use one (calls are blocking, see
// platform/http/client.hpp).
#include <chrono>
#include <string>
#include <string_view>

#include "api/root.hpp"
#include "platform/http/client.hpp"

namespace kelvaro::api {

// The one default header of every request to the server: "x-client-type: DESKTOP".
http::Headers desktop_default_headers();

class ApiClient {
 public:
  ApiClient(ApiRoot root, http::Client http) : root_(std::move(root)), http_(std::move(http)) {}
  const ApiRoot& root() const { return root_; }
  const http::Client& http() const { return http_; }
  std::string url(std::string_view path) const { return root_.url(path); }

 private:
  ApiRoot root_;
  http::Client http_;
};

// A client with the default header and the given total time-out per request (the sync actor and the heartbeat
// build their long-lived clients with this).
ApiClient make_client(ApiRoot root, std::chrono::milliseconds timeout);

}  // namespace kelvaro::api

namespace kelvaro::api::auth {

// The client of the auth and account calls: 30 s total time-out and the default header. Each of those calls
// builds its own and drops it afterwards.
ApiClient build_client(const ApiRoot& root);

}  // namespace kelvaro::api::auth
