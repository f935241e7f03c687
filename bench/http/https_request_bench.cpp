// One HTTPS GET at a time to a loopback server whose certificate chains to a test authority added to a copy of the
// system's CA bundle. Side by side, on the same server and the same bundle: the program's client (which reads the
// roots once and shares them) on its kept connection and on a new connection per request, and libcurl left to read
// the roots itself (its bundle and directory) on its kept connection and, on one kept handle reset between
// requests, on a new connection per request. Reports CPU time and heap allocations per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "peer_server.hpp"
#include "platform/http/client.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/roots.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace {

std::atomic<unsigned long> g_allocations{0};

}  // namespace

// Every allocation in the process, libcurl's and OpenSSL's included, is counted here.
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
  __libc_free(p);
}

namespace {

using namespace kelvaro;

struct Peer {
  test::TempDir dir;
  std::string bundle;
  std::string url;
  std::unique_ptr<test::PeerServer> server;

  Peer() {
    const auto ca = test::make_test_ca(dir.path(), "bench");
    const auto cert = test::issue_server_cert(ca, dir.path(), "peer", "IP:127.0.0.1");
    bundle = (dir.path() / "bundle.pem").string();
    {
      std::ofstream out(bundle, std::ios::binary);
      out << std::ifstream(system_bundle(), std::ios::binary).rdbuf() << std::ifstream(ca.cert).rdbuf();
    }
    server = std::make_unique<test::PeerServer>(
        test::PeerOptions{.seed = false, .tls_cert = cert.cert, .tls_key = cert.key});
    url = server->api_root() + "/";
  }

  static std::string system_bundle() {
    CURL* probe = curl_easy_init();
    char* file = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
    std::string path = file != nullptr ? file : "";
    curl_easy_cleanup(probe);
    if (path.empty()) throw std::runtime_error("libcurl has no CA bundle");
    return path;
  }
};

Peer& peer() {
  static Peer* p = new Peer;
  return *p;
}

void report(benchmark::State& state, unsigned long allocations) {
  state.counters["allocs/request"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// One request before the timing (it reads the roots and, where kept, opens the connection), then one per iteration,
// with the allocations of the timed ones.
template <class Once>
void measure_requests(benchmark::State& state, Once once) {
  if (!once()) state.SkipWithError("the first request failed");
  const auto before = g_allocations.load();
  for (auto _ : state) {
    if (!once()) state.SkipWithError("a request failed");
  }
  report(state, g_allocations.load() - before);
}

// `state.range(0)`: 1 on the kept connection, 0 on a new connection per request. `state.range(1)`: 1 when each
// request looks up its proxy as the program's do (no proxy variable set, so the desktop's settings are asked), 0 with
// the proxy given as none.
void BM_Client(benchmark::State& state) {
  auto& p = peer();
  http::detail::trust_only_for_tests(p.bundle);
  const bool keep = state.range(0) == 1;
  const bool lookup = state.range(1) == 1;
  http::ClientOptions options;
  if (!lookup) options.proxy = "";
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  const http::Client client(std::move(options));
  http::Request req;
  req.url = p.url;
  if (!client.send(req)) state.SkipWithError("the first request failed");  // reads the roots once
  if (!keep) http::detail::Pool::shared().clear();
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto r = client.send(req);
    if (!r || r->status != 200) state.SkipWithError("a request failed");
    if (!keep) http::detail::Pool::shared().clear();
  }
  report(state, g_allocations.load() - before);
  http::detail::Pool::shared().clear();
}
BENCHMARK(BM_Client)
    ->ArgNames({"kept", "lookup"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->MeasureProcessCPUTime()
    ->Iterations(300);

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

void BM_LibcurlReadsRoots(benchmark::State& state) {
  auto& p = peer();
  CURL* h = curl_easy_init();
  auto once = [&] {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_CAINFO, p.bundle.c_str());  // the directory stays libcurl's own
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return ok && status == 200;
  };
  measure_requests(state, once);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_LibcurlReadsRoots)->MeasureProcessCPUTime()->Iterations(300);

void BM_LibcurlKeptConnection(benchmark::State& state) {
  auto& p = peer();
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_CAINFO, p.bundle.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  auto once = [&] {
    long status = 0;
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return ok && status == 200;
  };
  measure_requests(state, once);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_LibcurlKeptConnection)->MeasureProcessCPUTime()->Iterations(300);

}  // namespace
