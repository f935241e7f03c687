// The realtime actor against a real Socket.IO server (the loopback peer's namespace "/realtime"): the settings
// events, the handshake's failures, PING/PONG with the token check, and the waits between attempts, which a test
// clock measures and the test skips.
#include <atomic>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/models/tracking_settings_cache.hpp"
#include "peer_server_suite.hpp"
#include "platform/base/log.hpp"
#include "platform/http/roots.hpp"
#include "raw_ws_server.hpp"
#include "realtime/actor.hpp"
#include "shell_fakes.hpp"
#include "signed_in_store.hpp"
#include "test_ca.hpp"
#include "test_clock.hpp"

namespace kelvaro::realtime {
namespace {

using nlohmann::json;
using test::Fault;
using ::testing::HasSubstr;
namespace demo = test::demo;

constexpr std::string_view kTarget = "kelvaro_lib::realtime::actor";
const std::string kSettingsPath = "/api/v1/organizations/" + std::string(demo::kOrgId) + "/members/settings/me";

// The actor's waits: each is noted and passes at once on the test clock. After `limit` waits the actor is parked
// (until the runtime stops), so a loop that would only repeat itself stays quiet.
class Waits {
 public:
  explicit Waits(std::shared_ptr<TestClock> clock, std::size_t limit = 40) : clock_(std::move(clock)), limit_(limit) {}
  Wait fn() {
    return [this](std::chrono::seconds d) -> rt::Task<void> {
      std::size_t n = 0;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d.count());
        n = waits_.size();
      }
      clock_->advance(d);
      if (on_wait) on_wait(n);
      if (n >= limit_) {
        auto op = parked_.wait();
        co_await std::move(op);
      }
    };
  }
  std::vector<long> list() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::size_t size() const { return list().size(); }
  // Called in the actor's task after the n-th wait was noted (1-based).
  std::function<void(std::size_t)> on_wait;

 private:
  std::shared_ptr<TestClock> clock_;
  std::size_t limit_;
  mutable std::mutex mu_;
  std::vector<long> waits_;
  rt::Notify parked_;
};

SocketLimits short_limits() {
  SocketLimits l;
  l.open_wait = std::chrono::milliseconds(400);
  l.ack_wait = std::chrono::milliseconds(400);
  l.open = {std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::seconds(2)};
  return l;
}

class RealtimeActorTest : public test::PeerServerSuite {
 protected:
  void SetUp() override {
    PeerServerSuite::SetUp();
    store.emplace(*api::ApiRoot::loopback(server_->port()));
  }
  void TearDown() override { runtime.stop(); }

  RealtimeInputs inputs() {
    return RealtimeInputs{.pool = store->pool,
                          .events = &events,
                          .settings = settings,
                          .active_org = active_org,
                          .tracking = tracking,
                          .socket_url = socket_url(store->root.url(), "wss://unused.test/"),
                          .fetch = effective_settings_fetch(store->root),
                          .clock = clock,
                          .wait = waits.fn(),
                          .limits = short_limits()};
  }
  void start() { runtime.spawn(realtime_actor(inputs())); }

  json rt() const { return server_->control("GET", "/__control/realtime"); }
  void rt_config(const json& config) const { server_->control("PUT", "/__control/realtime/config", config.dump()); }
  void emit(const std::string& event, const json& data) const {
    server_->control("POST", "/__control/realtime/emit", json{{"event", event}, {"data", data}}.dump());
  }
  // Waits until `n` CONNECTs were accepted and the newest is still connected.
  bool connected(std::size_t n = 1) const {
    return test::wait_until([&] {
      const auto s = rt();
      std::size_t accepted = 0;
      for (const auto& a : s.at("attempts")) accepted += a.at("accepted").get<bool>() ? 1 : 0;
      return accepted >= n && s.at("connected").get<int>() == 1;
    });
  }
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == level && r.target == kTarget) out.push_back(r.message);
    }
    return out;
  }
  bool logged(log::Level level, const std::string& line) const {
    return test::wait_until([&] {
      const auto l = lines(level);
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  std::size_t fetches() const { return server_->requests_to(kSettingsPath).size(); }

  std::optional<test::SignedInStore> store;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  Waits waits{clock};
  test::FakeEventSink events;
  SharedValue<TrackingSettings> settings;
  SharedValue<std::optional<std::string>> active_org;
  TrackingFlag tracking;
  log::Capture capture;
  rt::Runtime runtime{2, 2};
};

TEST_F(RealtimeActorTest, ASettingsEventIsFetchedCachedPublishedAndAnnounced) {
  const auto user = store->sign_in();
  start();
  ASSERT_TRUE(connected());
  EXPECT_EQ(rt().at("attempts").at(0).at("token"), user.access_token);

  json pushed;
  const json state = server_->state();
  for (const auto& org : state.at("orgs")) {
    if (org.at("id") == demo::kOrgId) pushed = org.at("settings");
  }
  pushed["idleTimeoutSeconds"] = 120;
  pushed["amountOfScreenshotsPerInterval"] = 5;
  pushed["tracking"]["appTracking"] = false;
  server_->set_settings(demo::kOrgId, pushed);  // the server announces the change to the organisation's members
  ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == 1; }));

  const auto reqs = server_->requests_to(kSettingsPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + user.access_token);
  const TrackingSettings now = settings.get();
  EXPECT_EQ(now.idle_timeout_seconds, 120u);
  EXPECT_EQ(now.amount_of_screenshots_per_interval, 5u);
  EXPECT_FALSE(now.app_tracking_enabled);
  const auto cached = db::TrackingSettingsCache::get_for_user(store->pool, user.id, demo::kOrgId);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, now);
  const auto emitted = events.named("settings-updated");
  EXPECT_EQ(emitted[0].target, test::FakeEventSink::kAllWindows);
  EXPECT_EQ(emitted[0].text(), "null");
  EXPECT_TRUE(logged(log::Level::Info,
                     "[realtime] applied \u2014 idle=120s, screenshot=fixed 10min, amount=5, legacy_interval=10min, "
                     "app_tracking=false, screenshots=true, idle_detection=true"));
  EXPECT_TRUE(
      logged(log::Level::Info, "[realtime] organization.settings.updated \u2014 re-fetching settings from REST"));
  // The token went only into the CONNECT frame.
  for (const auto& r : capture.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr(user.access_token)));
}

TEST_F(RealtimeActorTest, MemberEventsRefetchUnlessTheyNameAnotherMember) {
  store->sign_in();
  start();
  ASSERT_TRUE(connected());
  struct Case {
    std::string event;
    json data;
    bool refetch;
  };
  const std::vector<Case> cases = {
      {std::string(kMemberSettingsEvent), {{"userId", "someone-else"}}, false},
      {std::string(kMemberSettingsEvent), {{"userId", std::string(demo::kUserId)}}, true},
      {std::string(kMemberSettingsEvent), json::object(), true},
      {std::string(kMemberSettingsEvent), {{"userId", ""}}, true},
      {std::string(kMemberSettingsEvent), {{"userId", 42}}, true},
      {std::string(kMemberSettingsEvent), json::array({"not", "an object"}), true},
      {"organization.updated", {{"userId", std::string(demo::kUserId)}}, false},
  };
  std::size_t announced = 0;
  for (const auto& c : cases) {
    const auto before = fetches();
    emit(c.event, c.data);
    // The organisation event behind it is read only after the first one was handled.
    emit(std::string(kOrgSettingsEvent), json::object());
    announced += c.refetch ? 2 : 1;
    ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == announced; })) << c.data.dump();
    EXPECT_EQ(fetches() - before, c.refetch ? 2u : 1u) << c.event << " " << c.data.dump();
  }
  EXPECT_EQ(rt().at("attempts").size(), 1u);
}

TEST_F(RealtimeActorTest, AFailedFetchKeepsTheSettingsAndTheConnection) {
  store->sign_in();
  start();
  ASSERT_TRUE(connected());
  Fault f;
  f.action = "status";
  f.path = kSettingsPath;
  f.status = 500;
  server_->add_fault(f);
  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(logged(log::Level::Warn,
                     "[realtime] refresh failed: Failed to fetch member settings/me: 500 Internal Server Error "
                     "\u2014 keeping last-known settings"));
  EXPECT_EQ(settings.get(), TrackingSettings{});
  EXPECT_EQ(events.count("settings-updated"), 0u);

  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == 1; }));
  EXPECT_EQ(rt().at("attempts").size(), 1u);
  EXPECT_TRUE(waits.list().empty());
}

// A reply whose long text is cut inside a character is an unreadable reply like any other.
TEST_F(RealtimeActorTest, AReplyWithALongNonAsciiTextIsAFailedFetch) {
  store->sign_in();
  start();
  ASSERT_TRUE(connected());
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "\u00e9\u20ac";
  Fault f;
  f.action = "status";
  f.path = kSettingsPath;
  f.status = 200;
  f.body = R"({"screenshotIntervalMinutes":")" + long_text + "\"}";
  server_->add_fault(f);
  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& l : lines(log::Level::Warn)) {
      if (l.starts_with("[realtime] refresh failed: error decoding response body: invalid type: string \""))
        return true;
    }
    return false;
  }));
  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == 1; }));
  EXPECT_EQ(rt().at("attempts").size(), 1u);
}

// A connection whose work throws ends, is reported, and the actor connects again after its back-off.
TEST_F(RealtimeActorTest, AnExceptionEndsTheConnectionNotTheActor) {
  store->sign_in();
  auto in = inputs();
  auto real = in.fetch;
  std::atomic<int> calls{0};
  in.fetch = [&](const std::string& token, const std::string& org, const std::optional<std::string>& member) {
    if (calls++ == 0) throw std::runtime_error("reply unreadable");
    return real(token, org, member);
  };
  runtime.spawn(realtime_actor(std::move(in)));
  ASSERT_TRUE(connected());
  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(waits.list(), (std::vector<long>{30}));
  EXPECT_EQ(capture.messages("kelvaro_lib::platform::runtime"),
            std::vector<std::string>{"[runtime] realtime: step failed: reply unreadable \u2014 going on"});
  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == 1; }));
}

TEST_F(RealtimeActorTest, PingsAreAnsweredAndARotatedTokenReconnectsWithTheNewOne) {
  store->sign_in();
  rt_config({{"pingInterval", 100}, {"pingTimeout", 2000}});
  start();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(test::wait_until([&] { return rt().at("pongs").get<int>() >= 3; }));
  EXPECT_EQ(rt().at("attempts").size(), 1u);

  const auto fresh = server_->demo_tokens();
  store->store_tokens(fresh);
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(rt().at("attempts").at(1).at("token"), fresh.first);
  EXPECT_TRUE(logged(log::Level::Info, "[realtime] token rotated \u2014 reconnecting"));
  EXPECT_EQ(waits.list(), (std::vector<long>{1}));  // the first short connection in a row: 1 s, no line
  EXPECT_TRUE(lines(log::Level::Warn).empty());

  // Signed out: noticed at the next PING; then one look for a user every 30 s.
  ASSERT_TRUE(db::User::logout_current(store->pool));
  ASSERT_TRUE(logged(log::Level::Info, "[realtime] user gone \u2014 disconnecting"));
  ASSERT_TRUE(test::wait_until([&] { return waits.size() >= 4; }));
  const auto w = waits.list();
  EXPECT_EQ(std::vector<long>(w.begin(), w.begin() + 4), (std::vector<long>{1, 2, 30, 30}));
}

TEST_F(RealtimeActorTest, ASilentConnectionEndsAtTheReadDeadline) {
  store->sign_in();
  auto in = inputs();
  in.limits.read_wait = std::chrono::milliseconds(300);
  runtime.spawn(realtime_actor(std::move(in)));
  ASSERT_TRUE(logged(log::Level::Warn, "[realtime] read timeout \u2014 reconnecting"));
  ASSERT_TRUE(connected(2));
}

// A server that breaks the protocol once connected, and then holds TCP open: the actor logs the reason at once
// (not a read time-out a minute later) and reconnects.
TEST_F(RealtimeActorTest, AFrameThatBreaksTheProtocolIsLoggedAtOnce) {
  struct Case {
    std::string frame;
    std::string line;
  };
  const std::vector<Case> cases = {
      {test::ws_frame(1, "42/realtime,[\"x\"]", true), "[realtime] ws error: The WebSocket frame was masked"},
      {test::ws_frame_header(1, 16u << 20), "[realtime] ws error: message larger than 1048576 bytes refused"},
  };
  store->sign_in();
  for (const auto& c : cases) {
    test::RawWsServer hostile(/*hold_open=*/true);
    hostile.set_reply(test::ws_frame(1, R"(0{"sid":"s","pingInterval":25000,"pingTimeout":20000})") +
                      test::ws_frame(1, "40/realtime,{\"sid\":\"n\"}") + c.frame);
    rt::Runtime own{2, 2};
    auto in = inputs();
    in.socket_url = hostile.url() + "?EIO=4&transport=websocket";
    const auto started = std::chrono::steady_clock::now();
    own.spawn(realtime_actor(std::move(in)));
    EXPECT_TRUE(logged(log::Level::Error, c.line)) << c.line;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_THAT(lines(log::Level::Warn),
                ::testing::Not(::testing::Contains("[realtime] read timeout \u2014 reconnecting")));
    EXPECT_TRUE(test::wait_until([&] { return hostile.served() >= 2; }));
    own.stop();
  }
}

TEST_F(RealtimeActorTest, HandshakeFailuresWaitThirtySeconds) {
  struct Case {
    std::string mode;
    bool expired_token;
    log::Level level;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"refuse", false, log::Level::Error,
       R"([realtime] namespace connect rejected: 44/realtime,{"message":"refused"})"},
      {"normal", true, log::Level::Error,
       R"([realtime] namespace connect rejected: 44/realtime,{"message":"unauthorized"})"},
      {"no_ack", false, log::Level::Error, "[realtime] timeout waiting for CONNECT ACK"},
      {"no_open", false, log::Level::Error, "[realtime] timeout waiting for Engine.IO OPEN"},
  };
  for (const auto& c : cases) {
    server_->reset();
    store.emplace(*api::ApiRoot::loopback(server_->port()));
    store->sign_in();
    if (c.expired_token) server_->expire_tokens("access");
    rt_config({{"mode", c.mode}});
    capture.clear();
    Waits three(clock, 3);
    rt::Runtime own(2, 2);
    auto in = inputs();
    in.wait = three.fn();
    own.spawn(realtime_actor(std::move(in)));
    ASSERT_TRUE(test::wait_until([&] { return three.size() >= 3; })) << c.mode;
    own.stop();
    EXPECT_EQ(three.list(), (std::vector<long>{30, 30, 30})) << c.mode;
    EXPECT_TRUE(logged(c.level, c.line)) << c.mode;
  }
}

TEST_F(RealtimeActorTest, InstantDropsBackOffToFiveMinutesAndALongConnectionStartsOver) {
  store->sign_in();
  rt_config({{"mode", "drop"}});
  waits.on_wait = [&](std::size_t n) {
    if (n == 11) rt_config({{"mode", "normal"}});
  };
  start();
  ASSERT_TRUE(test::wait_until([&] { return waits.size() >= 11; }));
  ASSERT_TRUE(connected(12));
  // An event handled means the actor serves the connection, so its length is counted from before the clock moves.
  emit(std::string(kOrgSettingsEvent), json::object());
  ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == 1; }));
  clock->advance(std::chrono::seconds(30));  // this connection lasts exactly 30 s: not a short one
  rt_config({{"mode", "drop"}});
  server_->control("POST", "/__control/realtime/disconnect");
  ASSERT_TRUE(test::wait_until([&] { return waits.size() >= 14; }));
  const auto w = waits.list();
  EXPECT_EQ(std::vector<long>(w.begin(), w.begin() + 14),
            (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 1, 1, 2}));
  const auto warn = lines(log::Level::Warn);
  std::vector<std::string> backoff;
  for (const auto& l : warn) {
    if (l.starts_with("[realtime] session lasted")) backoff.push_back(l);
  }
  ASSERT_GE(backoff.size(), 11u);
  EXPECT_EQ(backoff[0], "[realtime] session lasted 0s \u2014 reconnecting in 2s (short_sessions=2)");
  EXPECT_EQ(backoff[9], "[realtime] session lasted 0s \u2014 reconnecting in 300s (short_sessions=11)");
  EXPECT_EQ(backoff[10], "[realtime] session lasted 0s \u2014 reconnecting in 2s (short_sessions=2)");
}

TEST_F(RealtimeActorTest, WithoutUserOrOrganisationItLooksAgainEveryThirtySecondsWithoutALine) {
  struct Case {
    bool signed_in;
    std::optional<std::string> user_org;
    std::optional<std::string> active;
    bool connects;
  };
  const std::vector<Case> cases = {
      {false, std::string(demo::kOrgId), std::nullopt, false},
      {true, std::nullopt, "not-a-uuid", false},
      {true, "also not one", std::nullopt, false},
      {true, std::string(demo::kOrgId), "not-a-uuid", true},
      {true, std::nullopt, "{" + std::string(demo::kOrgId) + "}", true},
  };
  for (const auto& c : cases) {
    server_->reset();
    store.emplace(*api::ApiRoot::loopback(server_->port()));
    if (c.signed_in) {
      auto u = store->sign_in();
      u.org_id = c.user_org;
      ASSERT_TRUE(db::User::update_profile(store->pool, u));
    }
    active_org.set(c.active);
    capture.clear();
    Waits three(clock, 3);
    rt::Runtime own(2, 2);
    auto in = inputs();
    in.wait = three.fn();
    own.spawn(realtime_actor(std::move(in)));
    if (c.connects) {
      EXPECT_TRUE(connected());
    } else {
      ASSERT_TRUE(test::wait_until([&] { return three.size() >= 3; }));
      EXPECT_EQ(three.list(), (std::vector<long>{30, 30, 30}));
      EXPECT_TRUE(rt().at("attempts").empty());
      EXPECT_TRUE(lines(log::Level::Info).empty() && lines(log::Level::Warn).empty() &&
                  lines(log::Level::Error).empty());
    }
    own.stop();
  }
}

TEST_F(RealtimeActorTest, AnUnreachableServerIsAnOpenFailure) {
  store->sign_in();
  auto in = inputs();
  in.socket_url = "ws://127.0.0.1:1/socket.io/?EIO=4&transport=websocket";
  runtime.spawn(realtime_actor(std::move(in)));
  ASSERT_TRUE(test::wait_until([&] { return !waits.list().empty(); }));
  EXPECT_EQ(waits.list().at(0), 30);
  const auto errors = lines(log::Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0], ::testing::StartsWith("[realtime] ws connect failed: TCP connect to 127.0.0.1:1 failed: "));
  EXPECT_THAT(errors[0], ::testing::EndsWith(" \u2014 retry in 30s"));
}

// Over TLS with a certificate of the test's own authority, trusted in the store that stands for the system's roots.
TEST(RealtimeOverTls, ConnectsAndReceivesEvents) {
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir.path(), "kelvaro");
  const auto cert = test::issue_server_cert(ca, dir.path(), "peer", "IP:127.0.0.1");
  http::detail::trust_only_for_tests(ca.cert.string());
  test::PeerServer server({.seed = true, .tls_cert = cert.cert, .tls_key = cert.key});
  const auto tokens = server.demo_tokens();
  test::SignedInStore store(*api::ApiRoot::for_host("127.0.0.1:" + std::to_string(server.port())));
  const auto user = store.store_demo(tokens);

  std::mutex mu;
  std::vector<std::string> fetched;
  auto clock = std::make_shared<TestClock>();
  Waits waits(clock);
  test::FakeEventSink events;
  SharedValue<TrackingSettings> settings;
  TrackingSettings pushed;
  pushed.idle_timeout_seconds = 90;
  rt::Runtime runtime(2, 2);
  runtime.spawn(realtime_actor(RealtimeInputs{
      .pool = store.pool,
      .events = &events,
      .settings = settings,
      .active_org = {},
      .tracking = std::nullopt,
      .socket_url = socket_url(store.root.url(), "wss://unused.test/"),
      .fetch = [&](const std::string& token, const std::string& org,
                   const std::optional<std::string>& member) -> Result<TrackingSettings> {
        std::lock_guard lock(mu);
        fetched.push_back(token + " " + org + " " + member.value_or("-"));
        return pushed;
      },
      .clock = clock,
      .wait = waits.fn(),
      .limits = short_limits(),
  }));
  ASSERT_TRUE(test::wait_until([&] { return server.control("GET", "/__control/realtime").at("connected") == 1; }));
  server.control("POST", "/__control/realtime/emit", R"({"event":"organization.settings.updated","data":{}})");
  ASSERT_TRUE(test::wait_until([&] { return events.count("settings-updated") == 1; }));
  runtime.stop();
  EXPECT_EQ(fetched, (std::vector<std::string>{user.access_token + " " + std::string(demo::kOrgId) + " " +
                                               std::string(demo::kMemberId)}));
  EXPECT_EQ(settings.get().idle_timeout_seconds, 90u);
  EXPECT_TRUE(waits.list().empty());
}

}  // namespace
}  // namespace kelvaro::realtime
