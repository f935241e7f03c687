#pragma once
// A test suite that shares one loopback server: started once for the suite, reset to its seeded state (recorded
// requests and faults forgotten) before each test. A suite's own SetUp calls PeerServerSuite::SetUp() first.
#include <gtest/gtest.h>

#include "peer_server.hpp"

namespace kelvaro::test {

class PeerServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PeerServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  static inline PeerServer* server_ = nullptr;
};

}  // namespace kelvaro::test
