// The heartbeat actor, tick by tick against the loopback server (the ticks are calls, the time a test clock), and one
// short run on real timers against a slow peer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "heartbeat/actor.hpp"
#include "peer_server_suite.hpp"
#include "platform/base/log.hpp"
#include "shell_fakes.hpp"
#include "signed_in_store.hpp"
#include "test_clock.hpp"

namespace kelvaro::heartbeat {
namespace {

using test::Fault;
namespace demo = test::demo;

constexpr std::string_view kPath = "/api/v1/users/heartbeat";

// Moves on by one millisecond every time it is read, so a payload built twice would show two timestamps.
class SteppingClock final : public Clock {
 public:
  UtcTime utc_now() const override {
    std::lock_guard lock(mu_);
    t_ += std::chrono::milliseconds(1);
    return t_;
  }
  MonoTime mono_now() const override { return MonoTime{}; }
  BootTime boot_now() const override { return BootTime{}; }

 private:
  mutable std::mutex mu_;
  mutable UtcTime t_ = UtcTime{} + std::chrono::seconds(1'767'225'600);
};

class HeartbeatActorTest : public test::PeerServerSuite {
 protected:
  void SetUp() override {
    PeerServerSuite::SetUp();
    store.emplace(*api::ApiRoot::loopback(server_->port()));
  }
  HeartbeatInputs inputs(std::shared_ptr<const Clock> c = nullptr) {
    return HeartbeatInputs{.events = &events,
                           .pool = store->pool,
                           .tracking = tracking,
                           .current_project = project,
                           .activity = activity,
                           .active_app = active_app,
                           .clock = c ? c : clock};
  }
  HeartbeatActor make(std::shared_ptr<const Clock> c = nullptr) {
    return HeartbeatActor(inputs(std::move(c)), api::make_client(store->root, kRequestTimeout));
  }
  std::vector<test::RecordedRequest> beats() const { return server_->requests_to(kPath); }
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == level && r.target == "kelvaro_lib::heartbeat::actor") out.push_back(r.message);
    }
    return out;
  }
  void answer(int status, std::string body, std::optional<int> times = 1) const {
    Fault f;
    f.action = "status";
    f.path = std::string(kPath);
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    server_->add_fault(f);
  }

  std::optional<test::SignedInStore> store;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  test::FakeEventSink events;
  TrackingFlag tracking;
  CurrentProjectCell project;
  models::ActivityState activity;
  ActiveAppCell active_app;
  log::Capture capture;
};

TEST(ActivityPercent, WholePercentNeverAboveAHundred) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cases = {
      {0, 0, 0},
      {30, 0, 0},
      {30, 45, 66},
      {45, 45, 100},
      {1, 3, 33},
      {46, 45, 100},    // the counters were read across a reset
      {kMax, kMax, 1},  // the product saturates before the division
      {kMax / 100 + 1, kMax, 1},
  };
  for (const auto& [active, total, percent] : cases) {
    EXPECT_EQ(activity_percent(active, total), percent) << active << "/" << total;
  }
}

TEST_F(HeartbeatActorTest, SendsOnEveryTrackedTickAndOnEveryFifteenthOtherwise) {
  store->sign_in();
  server_->clear_requests();
  auto actor = make();
  // Ticks 1..40; a session is counted during ticks 20 to 22.
  std::vector<int> sent_at;
  std::vector<bool> running;
  for (int tick = 1; tick <= 40; ++tick) {
    tracking.store(tick >= 20 && tick <= 22);
    const auto before = beats().size();
    actor.on_tick();
    const auto now = beats();
    if (now.size() > before) {
      sent_at.push_back(tick);
      running.push_back(now.back().body.find(R"("isTimerRunning":true)") != std::string::npos);
    }
  }
  EXPECT_EQ(sent_at, (std::vector<int>{1, 16, 20, 21, 22, 37}));
  EXPECT_EQ(running, (std::vector<bool>{false, false, true, true, true, false}));
}

TEST_F(HeartbeatActorTest, BodyBytesFollowTheSessionState) {
  const auto user = store->sign_in();
  server_->clear_requests();
  auto actor = make();
  struct Case {
    bool tracking;
    std::optional<std::string> project;
    std::uint32_t active, total;
    std::string app;
    std::string body;
  };
  const std::string a(demo::kProjectA);
  const std::vector<Case> cases = {
      {true, a, 30, 45, "Firefox",
       R"({"isTimerRunning":true,"projectId":")" + a +
           R"(","timestamp":"2026-01-01T00:00:00+00:00",)"
           R"("activityPercent":66,"activeApp":"Firefox","clientVersion":"1.0.33","os":"linux"})"},
      // Counters just reset, no foreground application: the percent is sent, the application left out.
      {true, a, 0, 0, "",
       R"({"isTimerRunning":true,"projectId":")" + a +
           R"(","timestamp":"2026-01-01T00:00:00+00:00",)"
           R"("activityPercent":0,"clientVersion":"1.0.33","os":"linux"})"},
      {true, std::nullopt, 50, 40, "Terminal",
       R"({"isTimerRunning":true,"projectId":null,"timestamp":"2026-01-01T00:00:00+00:00",)"
       R"("activityPercent":100,"activeApp":"Terminal","clientVersion":"1.0.33","os":"linux"})"},
      // Not tracking: what the cells hold is not reported.
      {false, a, 30, 45, "Firefox",
       R"({"isTimerRunning":false,"projectId":null,"timestamp":"2026-01-01T00:00:00+00:00",)"
       R"("clientVersion":"1.0.33","os":"linux"})"},
  };
  for (const auto& c : cases) {
    tracking.store(c.tracking);
    project.set(c.project);
    activity.active_seconds->store(c.active);
    activity.total_seconds->store(c.total);
    active_app.set(c.app);
    server_->clear_requests();
    for (std::uint32_t i = 0; i < kIdleSendTicks && beats().empty(); ++i) actor.on_tick();
    const auto reqs = beats();
    ASSERT_EQ(reqs.size(), 1u) << c.body;
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + user.access_token);
  }
  EXPECT_TRUE(lines(log::Level::Warn).empty());
}

TEST_F(HeartbeatActorTest, NobodySignedInSendsNothing) {
  auto actor = make();
  for (int i = 0; i < 31; ++i) actor.on_tick();
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(lines(log::Level::Warn).empty());
}

TEST_F(HeartbeatActorTest, UnknownProjectIsSentOnceMoreWithoutItAndTheSameTimestamp) {
  store->sign_in();
  server_->clear_requests();
  auto actor = make(std::make_shared<SteppingClock>());
  tracking.store(true);
  project.set("0d0e0f10-1111-4222-8333-444455556666");  // the server knows no such project
  actor.on_tick();
  auto reqs = beats();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"isTimerRunning":true,"projectId":"0d0e0f10-1111-4222-8333-444455556666",)"
      R"("timestamp":"2026-01-01T00:00:00.001+00:00","activityPercent":0,"clientVersion":"1.0.33","os":"linux"})");
  EXPECT_EQ(reqs[1].body, R"({"isTimerRunning":true,"projectId":null,"timestamp":"2026-01-01T00:00:00.001+00:00",)"
                          R"("activityPercent":0,"clientVersion":"1.0.33","os":"linux"})");
  EXPECT_EQ(lines(log::Level::Warn),
            (std::vector<std::string>{"[heartbeat] project not found on server \u2014 retrying without projectId"}));
  EXPECT_EQ(events.count("team-presence"), 1u);  // the second answer carried the presence

  // Refused again: one warning and no third request.
  server_->clear_requests();
  capture.clear();
  answer(400, "Project not found", 2);
  actor.on_tick();
  EXPECT_EQ(beats().size(), 2u);
  EXPECT_EQ(lines(log::Level::Warn),
            (std::vector<std::string>{"[heartbeat] project not found on server \u2014 retrying without projectId",
                                      "[heartbeat] failed: 400 PROJECT_NOT_FOUND"}));
}

TEST_F(HeartbeatActorTest, RefusedTokenWaitsForTheStoredRefresh) {
  store->sign_in();
  server_->expire_tokens("access");
  server_->clear_requests();
  auto actor = make();
  tracking.store(true);
  actor.on_tick();
  actor.on_tick();
  // One attempt per tick, nothing else asked of the server and nothing changed in the store.
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(beats().size(), 2u);
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>(2, "[heartbeat] 401 \u2014 awaiting token refresh by sync actor")));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  EXPECT_TRUE(events.emitted().empty());

  const auto fresh = server_->demo_tokens();
  store->store_tokens(fresh);
  server_->clear_requests();
  actor.on_tick();
  const auto reqs = beats();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + fresh.first);
  EXPECT_EQ(events.count("team-presence"), 1u);
}

TEST_F(HeartbeatActorTest, AfterARefusalARotationInProgressIsWaitedFor) {
  store->sign_in();
  server_->expire_tokens("access");
  auto actor = make();
  tracking.store(true);
  actor.on_tick();
  ASSERT_EQ(beats().size(), 1u);

  // The sync engine is rotating: the next tick must not send the old pair again.
  std::optional<db::profile_auth::RotationGuard> rotating(db::profile_auth::rotation_lock());
  std::thread tick([&] { actor.on_tick(); });
  const bool sent_old_pair = test::wait_until([&] { return beats().size() > 1; }, std::chrono::milliseconds(300));
  const auto fresh = server_->demo_tokens();
  store->store_tokens(fresh);
  rotating.reset();
  tick.join();
  EXPECT_FALSE(sent_old_pair);
  const auto reqs = beats();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + fresh.first);
  EXPECT_EQ(lines(log::Level::Info).size(), 1u);
}

TEST_F(HeartbeatActorTest, MembersGoToEveryWindowAndAnEmptyOrUnreadableListEmitsNothing) {
  store->sign_in();
  auto actor = make();
  tracking.store(true);
  answer(200,
         R"({"presence":[{"activeApp":"Code","lastSeenAt":"2026-01-01T10:00:00.5Z","userId":"u-9","name":"Ana",)"
         R"("avatar":null,"isTimerRunning":true,"projectId":"p","projectName":"P","activityPercent":40,"x":[]}]})");
  actor.on_tick();
  const auto emitted = events.named("team-presence");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].target, test::FakeEventSink::kAllWindows);
  EXPECT_EQ(emitted[0].text(),
            R"([{"userId":"u-9","name":"Ana","avatar":null,"isTimerRunning":true,"projectId":"p","projectName":"P",)"
            R"("lastSeenAt":"2026-01-01T10:00:00.5Z","activityPercent":40,"activeApp":"Code"}])");

  for (const std::string body : {R"({"presence":[]})", "{}", R"({"presence":[{"userId":"u"}]})", "<html>"}) {
    events.clear();
    answer(200, body);
    actor.on_tick();
    EXPECT_TRUE(events.emitted().empty()) << body;
  }
  EXPECT_TRUE(lines(log::Level::Warn).empty());
}

TEST_F(HeartbeatActorTest, OtherFailuresAreOneWarningEach) {
  store->sign_in();
  auto actor = make();
  tracking.store(true);
  answer(503, R"({"code":"MAINTENANCE","message":"later","retryable":true})");
  actor.on_tick();
  Fault drop;
  drop.action = "drop";
  drop.path = std::string(kPath);
  server_->add_fault(drop);
  actor.on_tick();
  const auto warnings = lines(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "[heartbeat] failed: 503 MAINTENANCE");
  EXPECT_THAT(warnings[1], ::testing::StartsWith("[heartbeat] failed: error sending request for url"));
}

// A refusal whose body is a long non-ASCII text is one warning like any other refusal.
TEST_F(HeartbeatActorTest, ARefusalWithALongNonAsciiBodyIsAWarning) {
  store->sign_in();
  auto actor = make();
  tracking.store(true);
  std::string long_text = "\"";
  for (int i = 0; i < 40; ++i) long_text += "\u00e9\u20ac";
  answer(403, long_text + "\"");
  EXPECT_NO_THROW(actor.on_tick());
  EXPECT_EQ(lines(log::Level::Warn), std::vector<std::string>{"[heartbeat] failed: 403"});
}

// Reads of the clock throw for the first ticks: those heartbeats are lost, the actor is not.
TEST_F(HeartbeatActorTest, ATickThatThrowsEndsOnlyThatTick) {
  class FailingClock final : public Clock {
   public:
    UtcTime utc_now() const override {
      if (failures_.fetch_add(1) < 3) throw std::runtime_error("clock unreadable");
      return SystemClock::shared()->utc_now();
    }
    MonoTime mono_now() const override { return SystemClock::shared()->mono_now(); }
    BootTime boot_now() const override { return SystemClock::shared()->boot_now(); }

   private:
    mutable std::atomic<int> failures_{0};
  };
  store->sign_in();
  server_->clear_requests();
  tracking.store(true);
  rt::Runtime runtime(2, 2);
  runtime.spawn(heartbeat_actor(inputs(std::make_shared<FailingClock>()), store->root, std::chrono::milliseconds(20)));
  ASSERT_TRUE(test::wait_until([&] { return beats().size() >= 2; }));
  runtime.stop();
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Error && r.target == "kelvaro_lib::platform::runtime") errors.push_back(r.message);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"[runtime] heartbeat: step failed: clock unreadable \u2014 going on"});
}

// A loopback HTTP peer that answers every request after `delay` (the first `slow` requests only) and notes when
// each arrived and was answered, and how many were in flight at once.
class SlowPeer {
 public:
  SlowPeer(std::chrono::milliseconds delay, std::size_t slow) : delay_(delay), slow_(slow) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~SlowPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : handlers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  struct Visit {
    std::chrono::steady_clock::time_point arrived, answered;
  };
  std::vector<Visit> visits() const {
    std::lock_guard lock(mu_);
    return visits_;
  }
  int max_in_flight() const { return max_in_flight_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto arrived = std::chrono::steady_clock::now();
    const int now = ++in_flight_;
    for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = arrivals_++;
    }
    if (index < slow_) std::this_thread::sleep_for(delay_);  // the peer is slow; the test waits on conditions
    --in_flight_;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
        R"({"presence":[]})";
    {
      std::lock_guard lock(mu_);
      visits_.push_back({arrived, std::chrono::steady_clock::now()});
    }
    (void)::write(c, reply.data(), reply.size());
    ::close(c);
  }

  std::chrono::milliseconds delay_;
  std::size_t slow_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  mutable std::mutex mu_;
  std::size_t arrivals_ = 0;
  std::vector<Visit> visits_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

TEST_F(HeartbeatActorTest, OnRealTimersASlowPeerNeverSeesTwoHeartbeatsAtOnceAndMissedTicksAreNotMadeUp) {
  store->sign_in();
  tracking.store(true);
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  SlowPeer peer(std::chrono::milliseconds(350), 3);
  {
    rt::Runtime runtime(2, 2);
    runtime.spawn(heartbeat_actor(inputs(SystemClock::shared()), *api::ApiRoot::loopback(peer.port()), kPeriod));
    ASSERT_TRUE(test::wait_until([&] { return peer.visits().size() >= 7; }));
    runtime.stop();
  }
  const auto v = peer.visits();
  EXPECT_EQ(peer.max_in_flight(), 1);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i].arrived, v[i - 1].answered) << i;
  // After the slow answers the next heartbeat goes at once, and the following ones keep to the grid: the ticks
  // missed meanwhile do not come as a burst. A burst sends them back to back; half a period leaves room for a
  // late wake-up on a loaded machine.
  EXPECT_GE(v[5].arrived - v[3].arrived, kPeriod / 2);
  EXPECT_GE(v[6].arrived - v[4].arrived, kPeriod / 2);
}

}  // namespace
}  // namespace kelvaro::heartbeat
