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

class HttpRecorder {
 public:
  // One received request. (A nested name: kelvaro::test::RecordedRequest is the loopback server's record, and a
  // test binary may link both fakes.)
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  HttpRecorder();
  ~HttpRecorder();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;
  // Serves `body` with `status` for GET/POST of this exact path; other paths get 200 "{}".
  void set_route(const std::string& path, int status, std::string body, std::string content_type = "application/json");
  // The same without a Content-Length header: the body ends where the connection closes.
  void set_route_without_length(const std::string& path, int status, std::string body,
                                std::string content_type = "application/octet-stream");
  // Announces `missing` bytes more than `body` and closes the connection after the body: a reply cut short.
  void set_route_cut(const std::string& path, int status, std::string body, std::size_t missing);
  // Waits until at least n requests arrived or the deadline passed.
  bool wait_for(std::size_t n, std::chrono::milliseconds deadline) const;

 private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  struct Route {
    int status;
    std::string body;
    std::string content_type;
    bool with_length = true;
    std::size_t missing = 0;  // bytes the Content-Length announces beyond the body
  };
  std::map<std::string, Route> routes_;
  bool stop_ = false;
};

}  // namespace kelvaro::test
