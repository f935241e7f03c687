#pragma once
// A loopback HTTP/1.1 endpoint that answers every request with 200 "{}" and records what it received. For tests of
// clients that only need somewhere to deliver (crash reports); the full server peer lives in tests/peers.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvaro::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpRecorder {
 public:
  HttpRecorder();
  ~HttpRecorder();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests arrived or the deadline passed.
  bool wait_for(std::size_t n, std::chrono::milliseconds deadline) const;

 private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  bool stop_ = false;
};

}  // namespace kelvaro::test
