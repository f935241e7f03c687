#pragma once
// The loopback tracking server (tests/peers/server) as a test sees it: starting it, reading what it received,
// scripting faults, and stopping it by pid when the object goes away.
//
//   kelvaro::test::PeerServer server;            // starts node, waits for "LISTENING <port>"
//   auto root = server.api_root();               // "http://127.0.0.1:PORT/api/v1"
//   server.add_fault({.action = "status", .path = "/api/v1/auth/login", .status = 503});
//   ... run the code under test against root ...
//   auto reqs = server.requests();               // method, path, raw headers, raw body
//
// Every call throws std::runtime_error when the server cannot be reached; tests treat that as a failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

namespace kelvaro::test {

// The seeded demo account of the server.
namespace demo {
inline constexpr std::string_view kEmail = "demo@kelvaro.test";
inline constexpr std::string_view kPassword = "demo-password";
inline constexpr std::string_view kUserId = "5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01";
inline constexpr std::string_view kOrgId = "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d";
inline constexpr std::string_view kMemberId = "c3a1e6d2-9b7f-4e08-a5d4-1f2e3d4c5b6a";
inline constexpr std::string_view kProjectA = "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50";  // "Website redesign"
inline constexpr std::string_view kProjectB = "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f51";  // "Customer support"
inline constexpr std::string_view kArchivedProject = "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f52";
}  // namespace demo

struct RecordedRequest {
  int seq = 0;
  std::string method;
  std::string url;                                           // path and query as sent
  std::string path;                                          // decoded-free path without the query
  std::string query;                                         // "?a=b" or empty
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as sent
  std::string body;                                          // raw bytes

  // The first header of this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Every header name, lower-cased, in wire order.
  std::vector<std::string> header_names() const;
};

// One scripted fault; see tests/peers/server/README.md for the actions.
struct Fault {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  std::string action;  // "status", "delay", "stall", "drop", "lose_reply"
  std::optional<std::string> method;
  std::optional<std::string> path;    // exact path, e.g. "/api/v1/auth/login"
  std::optional<std::string> prefix;  // or a path prefix
  int status = 500;
  std::string body;
  Headers headers;
  int delay_ms = 0;
  std::optional<int> times = 1;  // how many matching requests it takes; std::nullopt: every one
};

struct PeerOptions {
  bool seed = true;
  // Both set: the server speaks HTTPS with this certificate.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

class PeerServer {
 public:
  explicit PeerServer(PeerOptions options = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT" ("https://" with TLS)
  std::string api_root() const;  // base_url() + "/api/v1"

  std::vector<RecordedRequest> requests() const;
  // Recorded requests whose path is `path` exactly.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  int add_fault(const Fault& fault);
  void clear_faults();

  nlohmann::json state() const;
  void reset(bool seed = true);
  nlohmann::json add_account(const nlohmann::json& account);
  void set_settings(std::string_view org_id, const nlohmann::json& settings);
  void set_config(const nlohmann::json& config);
  void expire_tokens(std::string_view kind = "all", std::optional<std::string> token = std::nullopt);
  // Signs the demo account in over the server's own API (the login is recorded like any request);
  // returns {access_token, refresh_token}.
  std::pair<std::string, std::string> demo_tokens();

  // Any control call: method, a path under "/__control/", an optional JSON body. Returns the parsed reply.
  nlohmann::json control(std::string_view method, std::string_view path, const std::string& body = {}) const;

 private:
  void stop();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::filesystem::path cert_;
};

// Writes a self-signed certificate for 127.0.0.1 with openssl into `dir` and returns {cert, key}.
std::pair<std::filesystem::path, std::filesystem::path> make_self_signed_cert(const std::filesystem::path& dir);

}  // namespace kelvaro::test
