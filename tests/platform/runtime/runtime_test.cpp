#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/base/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/guard.hpp"

using namespace std::chrono_literals;
namespace rt = kelvaro::rt;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds of a time-out: it may not end early, and should end soon after (generous for a loaded machine).
constexpr auto kTimeout = 30ms;
constexpr auto kLate = 2s;

class RuntimeTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_{2, 2};
};

}  // namespace

TEST_F(RuntimeTest, FullChannelSendForTimesOutAtItsBoundAndLeavesNothingBehind) {
  rt::Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  EXPECT_FALSE(ch.try_send(2));
  const auto start = Clock::now();
  const bool sent = runtime_.block_on(ch.send_for(2, kTimeout));
  const auto took = Clock::now() - start;
  EXPECT_FALSE(sent);
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kLate);
  // Only the first value is queued; the timed-out one is gone and space is back once it is taken.
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
  EXPECT_TRUE(ch.try_send(3));
  EXPECT_EQ(ch.try_receive(), 3);
}

TEST_F(RuntimeTest, SendWaitsWhileFullAndValuesArriveInOrder) {
  rt::Channel<std::string> ch(2);
  rt::Channel<bool> sent_third(1);
  ASSERT_TRUE(ch.try_send("a"));
  ASSERT_TRUE(ch.try_send("b"));
  runtime_.spawn([&]() -> rt::Task<void> {
    const bool ok = co_await ch.send("c");  // waits: full
    sent_third.try_send(ok);
  });
  // A time-limited send that gets space before its bound succeeds.
  const auto got = runtime_.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(*co_await ch.receive());
    EXPECT_TRUE(co_await sent_third.receive());
    out.push_back(*co_await ch.receive());
    out.push_back(*co_await ch.receive());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(ch.try_send("x"));
  ASSERT_TRUE(ch.try_send("y"));
  runtime_.spawn([&]() -> rt::Task<void> {
    co_await rt::sleep_for(5ms);
    co_await ch.receive();
  });
  EXPECT_TRUE(runtime_.block_on(ch.send_for("z", kLate)));
  EXPECT_EQ(ch.try_receive(), "y");
  EXPECT_EQ(ch.try_receive(), "z");
}

TEST_F(RuntimeTest, ClosedChannelDrainsThenEndsAndFailsSenders) {
  rt::Channel<int> ch(1);
  rt::Channel<bool> blocked_result(1);
  ASSERT_TRUE(ch.try_send(7));
  rt::Notify sender_started;
  runtime_.spawn([&]() -> rt::Task<void> {
    sender_started.notify_one();
    blocked_result.try_send(co_await ch.send(8));  // full: waits until the close
  });
  runtime_.block_on(sender_started.wait());
  ch.close();
  EXPECT_FALSE(runtime_.block_on(blocked_result.receive()).value());
  EXPECT_FALSE(ch.try_send(9));
  EXPECT_FALSE(runtime_.block_on(ch.send(9)));
  EXPECT_FALSE(runtime_.block_on(ch.send_for(9, kTimeout)));
  EXPECT_EQ(runtime_.block_on(ch.receive()), 7);
  EXPECT_EQ(runtime_.block_on(ch.receive()), std::nullopt);

  // A receiver already waiting wakes with nothing.
  rt::Channel<int> empty(1);
  rt::Channel<bool> woke(1);
  rt::Notify receiver_started;
  runtime_.spawn([&]() -> rt::Task<void> {
    receiver_started.notify_one();
    woke.try_send(!(co_await empty.receive()).has_value());
  });
  runtime_.block_on(receiver_started.wait());
  empty.close();
  EXPECT_TRUE(runtime_.block_on(woke.receive()).value());
}

TEST(ChannelRace, TimedSendsAreCountedExactlyOnce) {
  // Many senders whose bounds expire while a slow receiver frees space: each value is either reported sent and
  // received, or reported not sent and never seen.
  rt::Runtime runtime(4, 1);
  rt::Channel<int> ch(2);
  rt::Channel<int> sent(512);
  constexpr int kSenders = 200;
  for (int i = 0; i < kSenders; ++i) {
    runtime.spawn([&, i]() -> rt::Task<void> {
      const bool ok = co_await ch.send_for(i, std::chrono::microseconds(50 * (i % 40)));
      sent.try_send(ok ? 1 : 0);
    });
  }
  const auto [reported, received] = runtime.block_on([&]() -> rt::Task<std::pair<int, int>> {
    int reported_sent = 0, got = 0;
    for (int done = 0; done < kSenders;) {
      if (auto r = sent.try_receive()) {
        reported_sent += *r;
        ++done;
        continue;
      }
      if (ch.try_receive()) ++got;
      co_await rt::sleep_for(std::chrono::microseconds(100));
    }
    while (ch.try_receive()) ++got;
    co_return std::pair{reported_sent, got};
  }());
  EXPECT_EQ(reported, received);
  EXPECT_GT(reported, 0);  // both outcomes happened
  EXPECT_LT(reported, kSenders);
}

TEST_F(RuntimeTest, ACancelledReceiveOrWaitLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::Channel<int> ch(1);
  rt::Notify n;
  runtime_.block_on([&]() -> rt::Task<void> {
    // The receive and the wait lose to the sleep and are cancelled.
    auto r1 = co_await (ch.receive() || rt::sleep_for(5ms));
    EXPECT_EQ(r1.index(), 1u);
    auto r2 = co_await (n.wait() || rt::sleep_for(5ms));
    EXPECT_EQ(r2.index(), 1u);
  }());
  // Nothing is left waiting: the next value and the next permit are kept for the next taker.
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_EQ(ch.try_receive(), 1);
  n.notify_one();
  EXPECT_TRUE(n.try_take());

  // A command loop of the form `receive() || tick()` sees every value.
  rt::Channel<int> commands(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(commands.try_send(i));
  commands.close();
  const auto seen = runtime_.block_on([&]() -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    rt::Interval ticks(co_await boost::asio::this_coro::executor, 1ms);
    for (;;) {
      auto r = co_await (commands.receive() || ticks.tick());
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        if (!v) break;
        out.push_back(*v);
      }
    }
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(RuntimeTest, NotifyKeepsOnePermit) {
  rt::Notify n;
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  n.notify_one();  // a second notify while a permit is stored adds nothing
  EXPECT_TRUE(runtime_.block_on(n.wait_for(kLate)));
  const auto start = Clock::now();
  EXPECT_FALSE(runtime_.block_on(n.wait_for(kTimeout)));
  EXPECT_GE(Clock::now() - start, kTimeout);

  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());

  // A notify wakes a task already waiting.
  rt::Channel<int> woke(1);
  rt::Notify started;
  runtime_.spawn([&]() -> rt::Task<void> {
    started.notify_one();
    co_await n.wait();
    woke.try_send(1);
  });
  runtime_.block_on(started.wait());
  n.notify_one();
  EXPECT_EQ(runtime_.block_on(woke.receive()), 1);
  EXPECT_FALSE(n.try_take());  // the permit went to the waiter
}

TEST_F(RuntimeTest, WaitSignalWakesOnlyWaitsRegisteredBeforeItFires) {
  rt::WaitSignal sig;
  auto before = sig.register_waiter();
  auto before_too = sig.register_waiter();
  EXPECT_FALSE(before.fired());
  sig.notify_waiters();
  auto after = sig.register_waiter();
  EXPECT_TRUE(before.fired());
  // Registered before the signal: sees it even though its wait starts later.
  EXPECT_TRUE(runtime_.block_on(before.wait_for(kTimeout)));
  EXPECT_TRUE(runtime_.block_on(before_too.wait_for(kTimeout)));
  // Registered after: the signal stored nothing for it.
  const auto start = Clock::now();
  EXPECT_FALSE(runtime_.block_on(after.wait_for(kTimeout)));
  EXPECT_GE(Clock::now() - start, kTimeout);

  // Waits in progress all wake.
  rt::Channel<bool> results(4);
  rt::Channel<int> waiting(4);
  for (int i = 0; i < 3; ++i) {
    runtime_.spawn([&]() -> rt::Task<void> {
      auto w = sig.register_waiter();
      waiting.try_send(1);
      results.try_send(co_await w.wait_for(kLate));
    });
  }
  for (int i = 0; i < 3; ++i) runtime_.block_on(waiting.receive());
  sig.notify_waiters();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runtime_.block_on(results.receive()).value());
}

TEST(Interval, SkipsMissedTicksInsteadOfBursting) {
  rt::Runtime runtime(1, 1);
  // Long enough that a loaded machine's scheduling delays stay well inside one period.
  constexpr auto kPeriod = 200ms;
  struct Seen {
    rt::MonoTime first, unblocked, late, next;
  };
  const Seen seen = runtime.block_on([&]() -> rt::Task<Seen> {
    rt::Interval interval(co_await boost::asio::this_coro::executor, kPeriod);
    Seen s{};
    const auto start = Clock::now();
    s.first = co_await interval.tick();
    EXPECT_LT(Clock::now() - start, kPeriod);                // the first tick is immediate
    std::this_thread::sleep_for(kPeriod * 5 + kPeriod / 2);  // hold the runtime's only thread past several ticks
    s.unblocked = Clock::now();
    s.late = co_await interval.tick();
    s.next = co_await interval.tick();
    co_return s;
  }());
  // One late tick (the one due first), then straight back on the grid after now: no burst of the missed ones.
  EXPECT_EQ(seen.late, seen.first + kPeriod);
  EXPECT_GT(seen.next, seen.unblocked);
  EXPECT_LE(seen.next - seen.unblocked, kPeriod);
  EXPECT_EQ((seen.next - seen.first) % kPeriod, Clock::duration::zero());
}

TEST(Interval, ASharedWakeTakesTheNearestOtherTickWithinHalfAPeriod) {
  const rt::MonoTime t0{};
  constexpr auto kP = 1000ms;
  const rt::MonoTime due = t0 + 10s;
  const rt::MonoTime last = due - kP;  // the previous wake, on the grid
  const rt::MonoTime now = due - 900ms;
  using Others = std::vector<rt::detail::BoardEntry>;
  struct Case {
    const char* what;
    rt::MonoTime due, last, now;
    Others others;
    rt::MonoTime expected;
  };
  const Case cases[] = {
      {"no other interval", due, last, now, {}, due},
      {"another 1 s grid 200 ms earlier", due, last, now, {{t0 + 9800ms, kP}}, due - 200ms},
      {"another 1 s grid 300 ms later, its next tick listed before ours",
       due,
       last,
       now,
       {{t0 + 9300ms, kP}},
       due + 300ms},
      {"a stale entry: the other has ticked and not yet set its next",
       due,
       last,
       due - 500ms,
       {{t0 + 8800ms, kP}},
       due - 200ms},
      {"the other's next tick is past our due but within reach", due, last, now, {{t0 + 10400ms, 20s}}, due + 400ms},
      {"the other's ticks are all more than half a period away", due, last, now, {{t0 + 4400ms, 20s}}, due},
      {"the nearest of two", due, last, now, {{t0 + 9600ms, kP}, {t0 + 10100ms, 20s}}, due + 100ms},
      {"a tick at or before now is not waited for", due, last, due - 100ms, {{t0 + 9850ms, kP}}, due},
      {"never within half a period of the previous wake", due, due - 700ms, now, {{t0 + 9700ms, kP}}, due},
      {"a tick already late completes at once", due, last, due + 10ms, {{t0 + 10200ms, kP}}, due},
  };
  const auto ns_after_t0 = [&](rt::MonoTime t) { return (t - t0).count(); };
  for (const Case& c : cases) {
    EXPECT_EQ(ns_after_t0(rt::detail::shared_wake(c.due, kP, c.last, c.now, c.others)), ns_after_t0(c.expected))
        << c.what;
  }
}

TEST(Interval, ASharedIntervalWakesWithTheOtherOneAndKeepsItsOwnGrid) {
  rt::Runtime runtime(1, 1);
  constexpr auto kPeriod = std::chrono::milliseconds(1000);
  constexpr auto kOffset = 400ms;  // the shared grid lags the other by this, within half a period
  struct Seen {
    std::vector<rt::MonoTime> dues;
    std::vector<rt::MonoTime> woke;
  };
  const Seen seen = runtime.block_on([&]() -> rt::Task<Seen> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto other = std::make_shared<rt::Interval>(ex, kPeriod);
    auto first = other->tick();
    co_await std::move(first);
    boost::asio::co_spawn(
        ex,
        [other]() -> rt::Task<void> {
          for (int i = 0; i < 4; ++i) {
            auto next = other->tick();
            co_await std::move(next);
          }
        },
        boost::asio::detached);
    auto lag = rt::sleep_for(kOffset);
    co_await std::move(lag);
    rt::Interval shared(ex, kPeriod, rt::Interval::Wake::shared);
    Seen s;
    for (int i = 0; i < 3; ++i) {
      auto next = shared.tick();
      s.dues.push_back(co_await std::move(next));
      s.woke.push_back(Clock::now());
    }
    co_return s;
  }());
  for (std::size_t i = 1; i < seen.dues.size(); ++i) {
    EXPECT_EQ(seen.dues[i] - seen.dues[i - 1], kPeriod) << "tick " << i;
    // Woken with the other grid's tick, before its own was due (a timer never completes early).
    EXPECT_LT(seen.woke[i], seen.dues[i]) << "tick " << i;
    EXPECT_GE(seen.woke[i], seen.dues[i] - kPeriod / 2) << "tick " << i;
  }
}

TEST_F(RuntimeTest, RunBlockingReturnsValuesOffTheRuntimeThreads) {
  const auto runtime_thread =
      runtime_.block_on([]() -> rt::Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  const auto [value, where, back_on] = runtime_.block_on([&]() -> rt::Task<std::tuple<int, bool, bool>> {
    const auto id = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
    const int v = co_await runtime_.run_blocking([] { return 6 * 7; });
    co_return std::tuple{v, rt::Runtime::current() == nullptr || id != std::this_thread::get_id(),
                         rt::Runtime::current() == &runtime_};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(where);
  EXPECT_TRUE(back_on);
  (void)runtime_thread;

  // void results and exceptions come back too.
  std::atomic<int> ran{0};
  runtime_.block_on([&]() -> rt::Task<void> { co_await rt::run_blocking([&] { ran = 1; }); }());
  EXPECT_EQ(ran, 1);
  // block_on from inside the runtime would wait for itself: refused.
  EXPECT_THROW(runtime_.block_on([&]() -> rt::Task<void> {
    runtime_.block_on([]() -> rt::Task<void> { co_return; }());
    co_return;
  }()),
               std::logic_error);
  EXPECT_THROW(runtime_.block_on([]() -> rt::Task<int> {
    co_return co_await rt::run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  }()),
               std::runtime_error);
}

TEST_F(RuntimeTest, SpawnedTaskKeepsItsCapturesAndItsErrorIsLogged) {
  kelvaro::log::set_stdout(false);
  kelvaro::log::Capture cap;
  rt::Channel<std::string> out(1);
  {
    auto text = std::make_shared<std::string>("captured");
    runtime_.spawn([text, &out]() -> rt::Task<void> {
      co_await rt::sleep_for(1ms);
      out.try_send(*text);
    });
  }
  EXPECT_EQ(runtime_.block_on(out.receive()), "captured");
  rt::Notify done;
  runtime_.spawn([&]() -> rt::Task<void> {
    struct Signal {
      rt::Notify& n;
      ~Signal() { n.notify_one(); }
    } signal{done};
    co_await rt::sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  runtime_.block_on(done.wait());
  runtime_.stop();  // the error is logged before the task's completion returns
  kelvaro::log::set_stdout(true);
  const auto msgs = cap.messages("kelvaro_lib::platform::runtime");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "[runtime] task ended with an error: boom");
}

TEST(RuntimeShutdown, AbandonsWaitingTasksAndLeavesThePrimitivesUsable) {
  auto ch = std::make_shared<rt::Channel<int>>(1);
  auto full = std::make_shared<rt::Channel<int>>(1);
  auto n = std::make_shared<rt::Notify>();
  auto sig = std::make_shared<rt::WaitSignal>();
  ASSERT_TRUE(full->try_send(0));
  {
    rt::Runtime runtime(2, 1);
    rt::Channel<int> parked(4);
    runtime.spawn([ch, &parked]() -> rt::Task<void> {
      parked.try_send(1);
      co_await ch->receive();
    });
    runtime.spawn([full, &parked]() -> rt::Task<void> {
      parked.try_send(1);
      co_await full->send(1);
    });
    runtime.spawn([n, &parked]() -> rt::Task<void> {
      parked.try_send(1);
      co_await n->wait();
    });
    runtime.spawn([sig, &parked]() -> rt::Task<void> {
      auto w = sig->register_waiter();
      parked.try_send(1);
      co_await w.wait();
    });
    for (int i = 0; i < 4; ++i) runtime.block_on(parked.receive());
  }  // the Runtime ends with all four tasks waiting
  EXPECT_TRUE(ch->try_send(5));
  EXPECT_EQ(ch->try_receive(), 5);
  EXPECT_EQ(full->try_receive(), 0);
  EXPECT_EQ(full->try_receive(), std::nullopt);  // the abandoned sender's value went with its task
  n->notify_one();
  EXPECT_TRUE(n->try_take());
  sig->notify_waiters();
}

// Another thread wakes parked tasks while their Runtime is torn down (tests end runtimes so): its wakes must keep
// out of the ending io_context, which ThreadSanitizer reports, and the primitives stay usable.
TEST(RuntimeShutdown, WakesFromAnotherThreadAsTheRuntimeEndsKeepOut) {
  constexpr int kParked = 16;
  struct Primitives {
    rt::Notify notify;
    rt::WaitSignal signal;
    rt::Channel<int> empty{kParked};
    rt::Channel<int> full{1};
  };
  struct Case {
    const char* name;
    std::function<rt::Task<void>(Primitives&)> park;
    std::function<void(Primitives&)> wake;
  };
  const Case cases[] = {
      {"Notify::notify_one", [](Primitives& p) -> rt::Task<void> { co_await p.notify.wait(); },
       [](Primitives& p) {
         for (int i = 0; i < kParked; ++i) p.notify.notify_one();
       }},
      {"WaitSignal::notify_waiters",
       [](Primitives& p) -> rt::Task<void> {
         auto w = p.signal.register_waiter();
         co_await w.wait();
       },
       [](Primitives& p) { p.signal.notify_waiters(); }},
      {"Channel::try_send", [](Primitives& p) -> rt::Task<void> { co_await p.empty.receive(); },
       [](Primitives& p) {
         for (int i = 0; i < kParked; ++i) p.empty.try_send(i);
       }},
      {"Channel::try_receive", [](Primitives& p) -> rt::Task<void> { co_await p.full.send(1); },
       [](Primitives& p) {
         for (int i = 0; i < kParked; ++i) p.full.try_receive();
       }},
      {"Channel::close", [](Primitives& p) -> rt::Task<void> { co_await p.empty.receive(); },
       [](Primitives& p) { p.empty.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      Primitives p;
      ASSERT_TRUE(p.full.try_send(0));
      std::latch ending(1);
      std::thread waker;
      {
        rt::Channel<int> parked(kParked);
        rt::Runtime runtime(2, 1);
        for (int i = 0; i < kParked; ++i) {
          runtime.spawn([&]() -> rt::Task<void> {
            parked.try_send(1);
            auto waiting = c.park(p);
            co_await std::move(waiting);
          });
        }
        for (int i = 0; i < kParked; ++i) runtime.block_on(parked.receive());
        waker = std::thread([&] {
          ending.wait();
          c.wake(p);
        });
        runtime.stop();
        ending.count_down();
      }  // the io_context is torn down while the waker wakes
      waker.join();
      p.notify.notify_one();
      EXPECT_TRUE(p.notify.try_take());
      while (p.full.try_receive()) {
      }
      EXPECT_TRUE(p.full.try_send(7));
      EXPECT_EQ(p.full.try_receive(), 7);
    }
  }
}

// A step that throws ends only itself: the loop gets nothing (or false) and goes on. A run of one failure is
// reported once at Error; a success or another failure reports again.
TEST_F(RuntimeTest, StepGuardEndsOnlyTheStepAndReportsARunOfFailuresOnce) {
  kelvaro::log::set_stdout(false);
  kelvaro::log::Capture cap;
  struct NotAnException {};
  enum class Step { Ok, Throws, ThrowsOther, ThrowsNonStd };
  const auto body = [](Step s) {
    if (s == Step::Throws) throw std::runtime_error("disk gone");
    if (s == Step::ThrowsOther) throw std::out_of_range("bad index");
    if (s == Step::ThrowsNonStd) throw NotAnException{};
    return 7;
  };
  const struct {
    Step step;
    bool ok;
    const char* reported;  // the Error line, if any
  } cases[] = {
      {Step::Ok, true, nullptr},
      {Step::Throws, false, "[runtime] sample actor: step failed: disk gone \u2014 going on"},
      {Step::Throws, false, nullptr},
      {Step::ThrowsOther, false, "[runtime] sample actor: step failed: bad index \u2014 going on"},
      {Step::Ok, true, nullptr},
      {Step::Throws, false, "[runtime] sample actor: step failed: disk gone \u2014 going on"},
      {Step::ThrowsNonStd, false, "[runtime] sample actor: step failed: unknown error \u2014 going on"},
  };
  const auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      if (r.level == kelvaro::log::Level::Error) out.push_back(r.message);
    }
    return out;
  };
  // The same table through each way a loop runs a step: a task with a value, a task without, a plain call.
  for (int way = 0; way < 3; ++way) {
    rt::StepGuard guard("sample actor");
    for (const auto& c : cases) {
      cap.clear();
      bool ok = false;
      if (way == 0) {
        auto value = runtime_.block_on(guard.run(rt::run_blocking([&] { return body(c.step); })));
        ok = value.has_value();
        if (ok) {
          EXPECT_EQ(*value, 7);
        }
      } else if (way == 1) {
        ok = runtime_.block_on(guard.run([](Step s, decltype(body) b) -> rt::Task<void> {
          co_await rt::sleep_for(1ms);
          (void)b(s);
        }(c.step, body)));
      } else {
        ok = guard.call([&] { (void)body(c.step); });
      }
      EXPECT_EQ(ok, c.ok) << way;
      const auto lines = errors();
      if (c.reported) {
        EXPECT_EQ(lines, std::vector<std::string>{c.reported}) << way;
      } else {
        EXPECT_TRUE(lines.empty()) << way << ": " << lines.front();
      }
    }
  }
  kelvaro::log::set_stdout(true);
}
