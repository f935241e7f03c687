#include "peer_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <openssl/evp.h>

extern char** environ;

namespace kelvaro::test {
namespace {

using nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string base64_decode(const std::string& in) {
  if (in.empty()) return {};
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw std::runtime_error("peer: bad base64 in a recorded body");
  std::size_t len = static_cast<std::size_t>(n);
  if (in.size() >= 1 && in[in.size() - 1] == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Runs a program to completion; returns its exit status (-1 when it could not start).
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::vector<RecordedRequest> parse_requests(const json& arr) {
  std::vector<RecordedRequest> out;
  for (const auto& r : arr) {
    RecordedRequest q;
    q.seq = r.at("seq").get<int>();
    q.method = r.at("method").get<std::string>();
    q.url = r.at("url").get<std::string>();
    q.path = r.at("path").get<std::string>();
    q.query = r.at("query").get<std::string>();
    for (const auto& h : r.at("headers"))
      q.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    q.body = base64_decode(r.at("body").get<std::string>());
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(lower(k));
  return out;
}

PeerServer::PeerServer(PeerOptions options) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::vector<std::string> argv = {KELVARO_NODE, KELVARO_PEER_SERVER_DIR "/server.js", "--watch-stdin"};
  if (!options.seed) argv.emplace_back("--no-seed");
  if (options.tls_cert && options.tls_key) {
    tls_ = true;
    argv.insert(argv.end(), {"--tls-cert", options.tls_cert->string(), "--tls-key", options.tls_key->string()});
    cert_ = *options.tls_cert;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("peer: pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("peer: pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("peer: cannot start node: ") + std::strerror(rc));
  }
  stdin_fd_ = in_pipe[1];

  // Wait (bounded) for the one line "LISTENING <port>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (line.size() > 4096) break;
  }
  close(out_pipe[0]);
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "LISTENING %u", &port) != 1 || port == 0 || port > 65535) {
    stop();
    throw std::runtime_error("peer: the server did not report its port (got '" + line + "')");
  }
  port_ = static_cast<std::uint16_t>(port);
}

PeerServer::~PeerServer() {
  stop();
}

void PeerServer::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string PeerServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string PeerServer::api_root() const {
  return base_url() + "/api/v1";
}

json PeerServer::control(std::string_view method, std::string_view path, const std::string& body) const {
  CURL* h = curl_easy_init();
  if (!h) throw std::runtime_error("peer: curl_easy_init failed");
  const std::string url = base_url() + std::string(path);
  const std::string m(method);
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (tls_) curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());  // the control channel trusts exactly our cert
  if (!body.empty() || m == "POST" || m == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error("peer: control call failed: " + std::string(curl_easy_strerror(rc)));
  if (status != 200) throw std::runtime_error("peer: control call " + m + " " + std::string(path) + " -> " + out);
  return json::parse(out);
}

std::vector<RecordedRequest> PeerServer::requests() const {
  return parse_requests(control("GET", "/__control/requests"));
}

std::vector<RecordedRequest> PeerServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void PeerServer::clear_requests() {
  control("DELETE", "/__control/requests");
}

int PeerServer::add_fault(const Fault& f) {
  json j = {{"action", f.action}, {"status", f.status}, {"body", f.body}, {"delayMs", f.delay_ms}};
  if (f.method) j["method"] = *f.method;
  if (f.path) j["path"] = *f.path;
  if (f.prefix) j["prefix"] = *f.prefix;
  if (f.times) j["times"] = *f.times;
  json headers = json::object();
  for (const auto& [k, v] : f.headers) headers[k] = v;
  j["headers"] = headers;
  return control("POST", "/__control/faults", j.dump()).at("id").get<int>();
}

void PeerServer::clear_faults() {
  control("DELETE", "/__control/faults");
}

json PeerServer::state() const {
  return control("GET", "/__control/state");
}

void PeerServer::reset(bool seed) {
  control("POST", "/__control/reset", json{{"seed", seed}}.dump());
}

json PeerServer::add_account(const json& account) {
  return control("POST", "/__control/accounts", account.dump());
}

void PeerServer::set_settings(std::string_view org_id, const json& settings) {
  control("PUT", "/__control/orgs/" + std::string(org_id) + "/settings", settings.dump());
}

void PeerServer::set_config(const json& config) {
  control("PUT", "/__control/config", config.dump());
}

void PeerServer::expire_tokens(std::string_view kind, std::optional<std::string> token) {
  json j = {{"kind", kind}};
  if (token) j["token"] = *token;
  control("POST", "/__control/tokens/expire", j.dump());
}

std::pair<std::string, std::string> PeerServer::demo_tokens() {
  CURL* h = curl_easy_init();
  if (!h) throw std::runtime_error("peer: curl_easy_init failed");
  const std::string url = api_root() + "/auth/login";
  const std::string body = json{{"email", demo::kEmail}, {"password", demo::kPassword}}.dump();
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (tls_) curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error("peer: login failed: " + std::string(curl_easy_strerror(rc)));
  const auto j = json::parse(out);
  return {j.at("access_token").get<std::string>(), j.at("refresh_token").get<std::string>()};
}

std::pair<std::filesystem::path, std::filesystem::path> make_self_signed_cert(const std::filesystem::path& dir) {
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  const int rc =
      run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                   cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (rc != 0) throw std::runtime_error("openssl could not make a test certificate");
  return {cert, key};
}

}  // namespace kelvaro::test
