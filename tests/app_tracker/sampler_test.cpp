#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_tracker/os_sampler.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelvaro::app_tracker {
namespace {

using namespace std::chrono_literals;

// A source whose answers the test releases one at a time.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  void release(int n = 1) {
    std::lock_guard lock(mu);
    released += n;
    cv.notify_all();
  }
};

class GatedSource final : public SampleSource {
 public:
  explicit GatedSource(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  ~GatedSource() override { g_->destroyed = true; }
  SourceOutcome sample() override {
    const int call = ++g_->calls;
    std::unique_lock lock(g_->mu);
    g_->cv.wait(lock, [&] { return g_->released >= call; });
    if (call == 2) throw std::runtime_error("boom");
    return OsSample{"app" + std::to_string(call), "title", std::nullopt};
  }

 private:
  std::shared_ptr<Gate> g_;
};

TEST(OsSampler, ASlowSourceTimesOutThenFindsTheQueueFull) {
  auto gate = std::make_shared<Gate>();
  auto sampler = OsSampler::spawn_with([gate] { return std::make_unique<GatedSource>(gate); }, 50ms);
  ASSERT_TRUE(sampler);
  EXPECT_EQ(sampler->sample_blocking().error(), SampleError::Timeout);  // the thread holds request 1
  ASSERT_TRUE(test::wait_until([&] { return gate->calls == 1; }));
  EXPECT_EQ(sampler->sample_blocking().error(), SampleError::Timeout);  // request 2 waits in the queue
  EXPECT_EQ(sampler->sample_blocking().error(), SampleError::Busy);     // no room
  gate->release(2);                                                     // 1 answers into the void, 2 throws
  ASSERT_TRUE(test::wait_until([&] { return gate->calls == 2; }));
  gate->release(1);
  auto third = sampler->sample_blocking();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->app_name, "app3");
}

TEST(OsSampler, AThrowingSourceGivesOsAndTheThreadLivesOn) {
  auto gate = std::make_shared<Gate>();
  gate->release(10);
  auto sampler = OsSampler::spawn_with([gate] { return std::make_unique<GatedSource>(gate); });
  ASSERT_TRUE(sampler);
  EXPECT_TRUE(sampler->sample_blocking());
  EXPECT_EQ(sampler->sample_blocking().error(), SampleError::Os);
  EXPECT_TRUE(sampler->sample_blocking());
}

TEST(OsSampler, AsynchronousSampleOnAnExecutor) {
  auto gate = std::make_shared<Gate>();
  auto sampler = OsSampler::spawn_with([gate] { return std::make_unique<GatedSource>(gate); }, 100ms);
  auto patient = OsSampler::spawn_with([gate] { return std::make_unique<GatedSource>(gate); }, 10s);
  ASSERT_TRUE(sampler && patient);
  boost::asio::io_context io;
  gate->release(1);
  auto answered = boost::asio::co_spawn(io, patient->sample(), boost::asio::use_future);
  io.run();
  auto r = answered.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->app_name, "app1");

  // No answer: the timer ends the wait.
  io.restart();
  auto timed_out = boost::asio::co_spawn(io, sampler->sample(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(timed_out.get().error(), SampleError::Timeout);
  gate->release(5);
}

// The thread answers while the runtime of a waiting asker is torn down (tests end their runtimes so): the answer
// must not reach into the ending io_context, which ThreadSanitizer reports, and the thread serves on.
TEST(OsSampler, AnAnswerAsTheAskersRuntimeEndsGoesNowhere) {
  auto gate = std::make_shared<Gate>();
  auto sampler = OsSampler::spawn_with([gate] { return std::make_unique<GatedSource>(gate); }, 10s);
  ASSERT_TRUE(sampler);
  gate->release(2);  // the second call is the one that throws
  ASSERT_TRUE(sampler->sample_blocking());
  EXPECT_EQ(sampler->sample_blocking().error(), SampleError::Os);
  for (int round = 0; round < 100; ++round) {
    const int call = gate->calls + 1;
    {
      rt::Runtime runtime(2, 1);
      runtime.spawn([&]() -> rt::Task<void> {
        auto asked = sampler->sample();
        (void)co_await std::move(asked);
      });
      ASSERT_TRUE(test::wait_until([&] { return gate->calls == call; }));
      runtime.stop();
      gate->release(1);
    }
    gate->release(1);
    auto served = sampler->sample_blocking();
    ASSERT_TRUE(served) << "round " << round;
  }
}

TEST(OsSampler, DroppingTheSamplerEndsTheThread) {
  auto gate = std::make_shared<Gate>();
  gate->release(10);
  {
    auto sampler = OsSampler::spawn_with([gate] { return std::make_unique<GatedSource>(gate); });
    ASSERT_TRUE(sampler);
    EXPECT_TRUE(sampler->sample_blocking());
  }
  EXPECT_TRUE(test::wait_until([&] { return gate->destroyed.load(); }));
}

}  // namespace
}  // namespace kelvaro::app_tracker
