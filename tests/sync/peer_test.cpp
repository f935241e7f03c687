// The sync engine against the loopback server: the real seam, the real HTTP client, the server's own state.
#include <gtest/gtest.h>

#include <set>

#include "api/auth.hpp"
#include "app/settings_manifest.hpp"
#include "engine_fixture.hpp"
#include "peer_server.hpp"
#include "platform/base/json.hpp"
#include "platform/base/uuid.hpp"
#include "sync/actor.hpp"
#include "sync/cycle.hpp"

namespace kelvaro::sync::test {
namespace {

using kelvaro::test::PeerServer;
namespace demo = kelvaro::test::demo;

kelvaro::test::Fault fault(std::string action, std::optional<std::string> path, std::optional<int> times = 1,
                           int status = 503) {
  kelvaro::test::Fault f;
  f.action = std::move(action);
  f.path = std::move(path);
  f.status = status;
  f.times = times;
  return f;
}

class PeerSyncTest : public SyncFixture {
 protected:
  static void SetUpTestSuite() { server_ = new PeerServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server_->reset();
    root = *api::ApiRoot::loopback(server_->port());
    use_client(std::chrono::seconds(30));
    engine.net = std::make_shared<RealSyncNet>(root);
  }
  void use_client(std::chrono::milliseconds timeout) {
    engine.client = std::make_shared<const api::ApiClient>(api::make_client(root, timeout));
  }

  // The demo member signed in over the server's API, as the sign-in command leaves it.
  void sign_in_demo() {
    auto login = api::auth::login(root, demo::kEmail, demo::kPassword);
    ASSERT_TRUE(login) << login.error().message;
    db::User u;
    u.remote_id = "member-1";  // the profile folder the fixture's rows use
    u.email = std::string(demo::kEmail);
    u.name = "Demo";
    u.access_token = login->access_token;
    u.refresh_token = login->refresh_token;
    u.token_expires_at = now() + 3600;
    u.created_at = "2026-01-01T00:00:00Z";
    u.last_used_at = "2026-01-01T00:00:00.000000+00:00";
    u.org_id = std::string(demo::kOrgId);
    ASSERT_TRUE(db::User::save_as_current(*pool, u));
    server_->clear_requests();
  }
  void insert_usage(std::int64_t slot_id, const std::string& started_at) {
    exec("INSERT INTO app_usage (time_slot_id, app_name, window_title, url, duration_secs, started_at) VALUES (" +
         std::to_string(slot_id) + ", 'Editor', 'notes.txt', NULL, 300, '" + started_at + "')");
  }
  // "METHOD path" of the recorded requests under the API root, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.path.substr(7));
    return out;
  }
  bool cycle(std::uint32_t failures = 0) { return sync_pending(engine, online, failures); }

  static inline PeerServer* server_ = nullptr;
  api::ApiRoot root = *api::ApiRoot::loopback(1);
  bool online = true;
};

TEST_F(PeerSyncTest, ProbeCountsAnyAnswerAsOnlineAndGivesUpAfterFiveSeconds) {
  RealSyncNet probe(root);
  // Any status is an answer; the root itself is asked, without a bearer.
  server_->add_fault(fault("status", "/api/v1", 1, 404));
  EXPECT_TRUE(probe.is_online(*engine.client));
  const auto sent = server_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].url, "GET /api/v1");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_EQ(sent[0].header("x-client-type"), std::optional<std::string>("DESKTOP"));

  // A server that takes the connection and never answers is offline after 5 s, though the client allows 30 s.
  server_->add_fault(fault("stall", "/api/v1"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.is_online(*engine.client));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));

  // Nobody listening: refused, offline, no error and no log line of the engine.
  const auto nowhere = api::make_client(*api::ApiRoot::loopback(1), std::chrono::seconds(30));
  EXPECT_FALSE(probe.is_online(nowhere));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  EXPECT_TRUE(lines(log::Level::Error).empty());
}

TEST_F(PeerSyncTest, SlotThenItsScreenshotThenItsIdlePeriodReachTheServer) {
  clock->set_utc(UtcTime{} + std::chrono::seconds(1'767'261'600));  // 2026-01-01T10:00:00Z, after the slot
  sign_in_demo();
  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z");
  insert_usage(slot, "2026-01-01T09:00:00.000000+00:00");
  const std::int64_t shot = insert_screenshot(slot, "2026-01-01T09:02:00.000000+00:00");
  const std::string file = screenshot_path(shot);
  insert_idle(slot, "2026-01-01T09:05:00Z", "2026-01-01T09:07:00Z", "7d1c1a52-5f9b-4c1e-9a0e-3d2f1b0c4e5a");

  EXPECT_FALSE(cycle());

  const std::string entry = one("SELECT remote_id AS v FROM time_slots");
  const std::string device = *app::load_from_path(app::manifest_path(tmp.path()))->device_id;
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET ", "POST /desktop/time-entries/sync-v2",
                                               "POST /desktop/time-entries/" + entry + "/screenshots",
                                               "POST /desktop/time-entries/" + entry + "/idle-periods"}));
  EXPECT_EQ(server_->requests_to("/api/v1/desktop/time-entries/" + entry + "/idle-periods").at(0).body,
            R"({"clientIdleId":"7d1c1a52-5f9b-4c1e-9a0e-3d2f1b0c4e5a","clientVersion":"1.0.33","deviceId":")" + device +
                R"(","durationSeconds":120,"endedAt":"2026-01-01T09:07:00Z","os":"linux",)"
                R"("startedAt":"2026-01-01T09:05:00Z"})");
  const auto state = server_->state();
  ASSERT_EQ(state["timeEntries"].size(), 1u);
  EXPECT_EQ(state["timeEntries"][0]["appActivity"].size(), 1u);
  EXPECT_EQ(state["screenshots"].size(), 1u);
  EXPECT_EQ(state["idlePeriods"].size(), 1u);

  EXPECT_EQ(one("SELECT synced || '|' || (SELECT synced FROM screenshots) || '|' || (SELECT synced FROM "
                "idle_periods) || '|' || (SELECT synced FROM app_usage) AS v FROM time_slots"),
            "1|1|1|1");
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(events.count("sync-completed"), 1u);
  EXPECT_EQ(events.named("sync-completed")[0].text(), "\"2026-01-01T10:00:00+00:00\"");
}

TEST_F(PeerSyncTest, ScreenshotFileStaysUntilTheServerConfirmedIt) {
  sign_in_demo();
  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z");
  EXPECT_FALSE(cycle());
  const std::string entry = one("SELECT remote_id AS v FROM time_slots");
  const std::string path = "/api/v1/desktop/time-entries/" + entry + "/screenshots";
  const std::int64_t shot = insert_screenshot(slot, "2026-01-01T09:02:00.000000+00:00");
  const std::string file = screenshot_path(shot);

  struct Step {
    const char* name;
    std::optional<std::string> fault;  // on the screenshot upload
    std::size_t on_server;             // screenshots the server holds afterwards
    bool file_left;
  };
  const Step steps[] = {
      {"refused with 503", "status", 0, true},
      {"stored, but the reply is lost", "lose_reply", 1, true},
      {"sent again and recognised", std::nullopt, 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    server_->clear_faults();
    if (step.fault) server_->add_fault(fault(*step.fault, path));
    EXPECT_FALSE(cycle());
    EXPECT_EQ(server_->state()["screenshots"].size(), step.on_server);
    EXPECT_EQ(std::filesystem::exists(file), step.file_left);
    EXPECT_EQ(one("SELECT synced || '|' || sync_attempts AS v FROM screenshots"), step.file_left ? "0|0" : "1|0");
  }
}

TEST_F(PeerSyncTest, OnlineStatusFollowsTheServerGoingAwayAndComingBack) {
  sign_in_demo();
  rt::Runtime runtime{2, 2};
  OnlineStatusCache status;
  std::mutex mu;
  std::vector<std::optional<bool>> seen;  // the cached status at each wait
  struct Waits {
    static rt::Task<bool> next(PeerServer* server, OnlineStatusCache status, std::mutex* mu,
                               std::vector<std::optional<bool>>* seen, rt::Notify* parked) {
      std::size_t n = 0;
      {
        std::lock_guard lock(*mu);
        seen->push_back(status.get());
        n = seen->size();
      }
      // The server goes away after the second cycle (every connection is dropped) and comes back after the fourth.
      if (n == 2) server->add_fault(fault("drop", std::nullopt, std::nullopt));
      if (n == 4) server->clear_faults();
      if (n >= 6) {
        auto never = parked->wait();
        co_await std::move(never);
      }
      co_return false;
    }
  };
  rt::Notify parked;
  LoopTimers timers;
  timers.sleep = [](rt::Duration) { return rt::sleep_for(std::chrono::milliseconds(0)); };
  timers.wait_or_wake = [&](rt::Duration) { return Waits::next(server_, status, &mu, &seen, &parked); };
  runtime.spawn(sync_loop(std::shared_ptr<const Engine>(&engine, [](const Engine*) {}), status, std::move(timers)));
  ASSERT_TRUE(kelvaro::test::wait_until([&] {
    std::lock_guard lock(mu);
    return seen.size() == 6;
  }));
  runtime.stop();
  EXPECT_EQ(seen, (std::vector<std::optional<bool>>{true, true, false, false, true, true}));
  std::vector<std::string> changes;
  for (const auto& e : events.named("connectivity-changed")) changes.push_back(e.text());
  EXPECT_EQ(changes, (std::vector<std::string>{"true", "false", "true"}));
}

// A third of the upload calls fail at random: 5xx answers, resets, time-outs, and requests carried out whose reply
// is lost. Whatever happens, every slot and screenshot arrives exactly once and nothing local is lost.
TEST_F(PeerSyncTest, LossyServerIsDrainedCompletelyWithoutDuplicates) {
  constexpr int kSlots = 300;
  sign_in_demo();
  use_client(std::chrono::milliseconds(500));  // a stalled request costs half a second, not thirty
  std::set<std::string> slot_ids;
  std::set<std::string> shot_ids;
  for (int i = 0; i < kSlots; ++i) {
    const std::string start =
        timefmt::rfc3339_z(UtcTime{} + std::chrono::seconds(1'767'000'000 + static_cast<std::int64_t>(i) * 600));
    const std::int64_t slot = insert_slot(start);
    insert_screenshot(slot, start, 0, uuid::new_v4());
  }
  for (const auto& id : strings("SELECT client_id AS v FROM time_slots")) slot_ids.insert(id);
  for (const auto& id : strings("SELECT client_screenshot_id AS v FROM screenshots")) shot_ids.insert(id);
  ASSERT_EQ(slot_ids.size(), static_cast<std::size_t>(kSlots));
  server_->control("PUT", "/__control/lossy", R"({"rate":0.33,"seed":20261215})");

  std::uint32_t failures = 0;
  int cycles = 0;
  const auto pending = [&] {
    return one(
        "SELECT (SELECT COUNT(*) FROM time_slots WHERE synced != 1) + (SELECT COUNT(*) FROM screenshots WHERE "
        "synced != 1) AS v");
  };
  while (pending() != "0" && cycles < 200) {
    failures = cycle(failures) ? failures + 1 : 0;
    ++cycles;
  }
  const auto tally = server_->control("GET", "/__control/lossy");
  server_->control("PUT", "/__control/lossy", R"({"rate":0})");
  EXPECT_EQ(pending(), "0") << "after " << cycles << " cycles";
  EXPECT_GT(tally["tally"]["failed"].get<int>(), 0);

  // Nothing local was lost or settled away, and every file went only after its upload was confirmed.
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM time_slots WHERE synced = 1 AND remote_id IS NOT NULL"),
            std::to_string(kSlots));
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM screenshots WHERE synced = 1"), std::to_string(kSlots));
  const auto state = server_->state();
  std::multiset<std::string> on_server_slots;
  for (const auto& e : state["timeEntries"]) on_server_slots.insert(e["clientId"].get<std::string>());
  std::multiset<std::string> on_server_shots;
  for (const auto& s : state["screenshots"]) on_server_shots.insert(s["clientScreenshotId"].get<std::string>());
  EXPECT_EQ(on_server_slots, std::multiset<std::string>(slot_ids.begin(), slot_ids.end()));
  EXPECT_EQ(on_server_shots, std::multiset<std::string>(shot_ids.begin(), shot_ids.end()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "profiles" / "member-1" / "screens"));
}

}  // namespace
}  // namespace kelvaro::sync::test
