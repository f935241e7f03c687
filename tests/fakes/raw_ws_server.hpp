#pragma once
// A WebSocket server on loopback that answers the upgrade correctly and then sends whatever bytes it was given,
// frames a real server would never send included (or, without the upgrade, a server that answers any request with
// those bytes). It serves one connection at a time, each with the bytes set last, and either keeps the connection
// open until it is destroyed (a peer that never lets go) or ends its side after the bytes and waits for the client
// to close.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvaro::test {

// One frame as a server writes it: FIN set, `opcode` (1 text, 2 binary, 8 close, 9 ping), the payload length in
// its shortest form. `masked` adds a mask (which a client must refuse from a server).
std::string ws_frame(std::uint8_t opcode, std::string_view payload, bool masked = false);
// Only the header of an unmasked frame that announces `length` payload bytes.
std::string ws_frame_header(std::uint8_t opcode, std::uint64_t length);

class RawWsServer {
 public:
  explicit RawWsServer(bool hold_open, bool answer_upgrade = true);
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;
  // The bytes the next connection gets after the 101 answer.
  void set_reply(std::string bytes);
  // Connections that got their bytes.
  int served() const { return served_.load(); }

 private:
  void run();
  void serve(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  bool hold_open_;
  bool answer_upgrade_;
  std::mutex mu_;
  std::string reply_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace kelvaro::test
