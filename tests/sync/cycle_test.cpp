// One sync cycle with the scripted seam: the order of its steps, the repairs before the probe, the token and the
// batch.
#include "sync/cycle.hpp"

#include <gtest/gtest.h>

#include "app/settings_manifest.hpp"
#include "engine_fixture.hpp"

namespace kelvaro::sync::test {
namespace {

using api::ApiError;

class CycleTest : public SyncFixture {
 protected:
  bool cycle() { return sync_pending(engine, online, 0); }
  void insert_note(const std::string& client_id) {
    exec("INSERT INTO notes (client_note_id, profile_id, project_id, content, created_at) VALUES ('" + client_id +
         "', 1, 'p-1', 'text', '2026-01-01T09:00:00Z')");
  }
  api::sync::NoteResponse note_reply(std::optional<std::string> id) {
    api::sync::NoteResponse r;
    r.note_id = std::move(id);
    return r;
  }
  // An answer accepting the first `n` waiting slots in id order.
  api::sync::SyncTimeEntriesResponse accept_first(std::size_t n) {
    api::sync::SyncTimeEntriesResponse r;
    for (const auto& id :
         strings("SELECT client_id AS v FROM time_slots WHERE synced = 0 ORDER BY id LIMIT " + std::to_string(n))) {
      api::sync::SyncEntryResult e;
      e.client_id = id;
      e.time_entry_id = "entry-" + id;
      e.synced = true;
      r.entries.push_back(e);
    }
    r.synced = static_cast<std::int64_t>(r.entries.size());
    return r;
  }
  bool online = true;
};

TEST_F(CycleTest, SignedOutCycleSendsNothingAndDoesNotFail) {
  sign_in();
  insert_slot();
  ASSERT_TRUE(db::User::logout_current(*pool));
  EXPECT_FALSE(cycle());
  EXPECT_EQ(net->online_calls(), 0);
  EXPECT_TRUE(net->entries_calls().empty());
}

TEST_F(CycleTest, DeviceIdIsMadeOnceAndSentByEveryCycle) {
  sign_in();
  insert_note("n-1");
  EXPECT_FALSE(cycle());  // the note's post fails in transport: it stays
  EXPECT_FALSE(cycle());
  const auto manifest = app::load_from_path(app::manifest_path(tmp.path()));
  ASSERT_TRUE(manifest && manifest->device_id);
  const auto calls = net->note_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].context.device_id, *manifest->device_id);
  EXPECT_EQ(calls[1].context.device_id, *manifest->device_id);
  EXPECT_EQ(calls[0].context.client_version, "1.0.33");
  EXPECT_EQ(calls[0].context.os, "linux");
}

TEST_F(CycleTest, StuckSlotsWithOverlongUsageTextsGetFreshAttempts) {
  sign_in();
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> url;
    bool reset;
  };
  std::string emoji_500;
  for (int i = 0; i < 500; ++i) emoji_500 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  const Case cases[] = {
      {"title of 1000 units", std::string(1000, 'a'), std::nullopt, false},
      {"title of 1001 units", std::string(1001, 'a'), std::nullopt, true},
      {"500 characters outside the BMP are 1000 units", emoji_500, std::nullopt, false},
      {"one more is 1002", emoji_500 + "\xF0\x9F\x98\x80", std::nullopt, true},
      {"URL of 2000 units", "t", std::string(2000, 'u'), false},
      {"URL of 2001 units", "t", std::string(2001, 'u'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM time_slots");
    const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 0, std::nullopt, 20);
    ASSERT_TRUE(pool->with_connection([&](db::Connection& conn) {
      return conn.execute(
          "INSERT INTO app_usage (time_slot_id, app_name, window_title, url, duration_secs, started_at) VALUES (?, "
          "'App', ?, ?, 60, '2026-01-01T09:00:00.000000+00:00')",
          slot, c.title, c.url);
    }));
    net->push_online(false);
    EXPECT_FALSE(cycle());
    EXPECT_EQ(one("SELECT sync_attempts AS v FROM time_slots"), c.reset ? "0" : "20");
  }
}

TEST_F(CycleTest, HeldSlotsAreReleasedOncePerLocalDay) {
  sign_in();
  const std::int64_t limit = insert_slot("2026-01-01T09:00:00Z", 4, std::nullopt, 7);
  const std::int64_t other = insert_slot("2026-01-01T09:10:00Z", 4);
  exec("UPDATE time_slots SET closed_reason = 'SERVER_TRACKING_LIMIT_REACHED' WHERE id = " + std::to_string(limit) +
       "; UPDATE time_slots SET closed_reason = 'SOMETHING_ELSE' WHERE id = " + std::to_string(other));
  const auto state = [&] {
    return strings(
        "SELECT synced || '|' || sync_attempts || '|' || COALESCE(closed_reason, "
        "'null') AS v FROM time_slots ORDER BY id");
  };
  const auto hold_again = [&] { exec("UPDATE time_slots SET synced = 4"); };

  net->push_online(false);
  EXPECT_FALSE(cycle());
  EXPECT_EQ(state(), (std::vector<std::string>{"0|0|null", "0|0|SOMETHING_ELSE"}));

  hold_again();
  net->push_online(false);
  clock->advance(std::chrono::minutes(30));
  EXPECT_FALSE(cycle());
  EXPECT_EQ(state(), (std::vector<std::string>{"4|0|null", "4|0|SOMETHING_ELSE"}));

  net->push_online(false);
  clock->advance(std::chrono::hours(24));
  EXPECT_FALSE(cycle());
  EXPECT_EQ(state(), (std::vector<std::string>{"0|0|null", "0|0|SOMETHING_ELSE"}));
}

TEST_F(CycleTest, TokenNearItsExpiryIsRefreshedBeforeAnyUpload) {
  for (const std::int64_t left : {299, 300}) {
    SCOPED_TRACE(left);
    sign_in(left);
    exec("DELETE FROM notes");
    insert_note("n-" + std::to_string(left));
    net->push_refresh(refresh_reply("at-2", "rt-2"));
    net->push_note(note_reply("remote-note"));
    EXPECT_FALSE(cycle());
    EXPECT_EQ(net->note_calls().back().access_token, left == 299 ? "at-2" : "at-1");
  }
  EXPECT_EQ(net->refresh_calls().size(), 1u);
}

TEST_F(CycleTest, NetworkContextIsAskedAtMostOncePerTenMinutesWithLocationTrackingOn) {
  EXPECT_TRUE(should_refresh_network(engine, true));
  clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(should_refresh_network(engine, true));
  EXPECT_TRUE(should_refresh_network(engine, false));  // off: the snapshot is set again on every cycle
  clock->advance(std::chrono::seconds(569));
  EXPECT_FALSE(should_refresh_network(engine, true));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(should_refresh_network(engine, true));
  // A clock set back reads before the last refresh: the snapshot is refreshed rather than frozen until the clock
  // catches up.
  clock->set_utc(clock->utc_now() - std::chrono::hours(1));
  EXPECT_TRUE(should_refresh_network(engine, true));
  EXPECT_FALSE(should_refresh_network(engine, true));
}

TEST_F(CycleTest, ScreenshotsInsideAnIdlePeriodAreSetAside) {
  sign_in();
  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z");
  insert_idle(slot, "2026-01-01T09:03:00Z", "2026-01-01T09:05:00Z");
  const std::int64_t at_start = insert_screenshot(slot, "2026-01-01T09:03:00.000000+00:00");
  const std::int64_t inside = insert_screenshot(slot, "2026-01-01T09:04:00.500000+00:00");
  const std::int64_t at_end = insert_screenshot(slot, "2026-01-01T09:05:00Z");
  const std::string inside_file = screenshot_path(inside);
  discard_idle_window_screenshots(engine);
  EXPECT_EQ(strings("SELECT id || ':' || synced AS v FROM screenshots ORDER BY id"),
            (std::vector<std::string>{std::to_string(at_start) + ":0", std::to_string(inside) + ":3",
                                      std::to_string(at_end) + ":0"}));
  EXPECT_FALSE(std::filesystem::exists(inside_file));
  EXPECT_TRUE(std::filesystem::exists(screenshot_path(at_start)));
}

// The footer's last sync follows every upload: a cycle with no time entry to send but a note or an idle period
// that reached the server is a completed sync; one whose uploads all failed is not.
TEST_F(CycleTest, NotesAndIdlePeriodsAloneCompleteASync) {
  sign_in();
  insert_note("n-1");
  net->push_note(tl::unexpected(server_error(503, "DOWN")));
  cycle();
  EXPECT_EQ(events.count("sync-completed"), 0u);
  net->push_note(note_reply("remote-1"));
  EXPECT_FALSE(cycle());
  EXPECT_EQ(events.count("sync-completed"), 1u);

  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1);
  exec("UPDATE time_slots SET remote_id = 'te-1' WHERE id = " + std::to_string(slot));
  insert_idle(slot, "2026-01-01T09:03:00Z", "2026-01-01T09:05:00Z");
  net->push_idle(api::sync::IdlePeriodResponse{"ip-1", false, std::nullopt, std::nullopt});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(one("SELECT synced AS v FROM idle_periods"), "1");
  EXPECT_EQ(events.count("sync-completed"), 2u);
  // Nothing left to send: no sync to report.
  EXPECT_FALSE(cycle());
  EXPECT_EQ(events.count("sync-completed"), 2u);
}

TEST_F(CycleTest, NoteOutcomes) {
  struct Case {
    const char* name;
    sync::ApiResult<api::sync::NoteResponse> answer;
    std::string row;  // synced|sync_attempts|remote_id
  };
  const Case cases[] = {
      {"accepted", note_reply("remote-1"), "1|0|remote-1"},
      {"accepted without an id", note_reply(""), "0|1|null"},
      {"409", tl::unexpected(server_error(409, "DUPLICATE")), "1|0|null"},
      {"503", tl::unexpected(server_error(503, "DOWN")), "0|0|null"},
      {"transport", tl::unexpected(ApiError::other("error sending request")), "0|0|null"},
      {"422", tl::unexpected(server_error(422, "VALIDATION_ERROR")), "0|1|null"},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM notes");
    insert_note("n-1");
    net->push_note(c.answer);
    Cycle cyc{engine, {}, "at-1", current()->id};
    sync_pending_notes(cyc);
    EXPECT_EQ(one("SELECT synced || '|' || sync_attempts || '|' || COALESCE(remote_id, 'null') AS v FROM notes"),
              c.row);
  }
}

TEST_F(CycleTest, Batch401AfterAConcurrentRotationIsResentWithTheRotatedToken) {
  sign_in();
  insert_slot();
  engine.net = std::make_shared<HookedNet>(net, nullptr, [&] {
    if (net->entries_calls().empty()) {
      ASSERT_TRUE(db::User::save_auth_state(*pool, "member-1", {"at-other", "rt-other", std::nullopt, std::nullopt}));
    }
  });
  net->push_entries(tl::unexpected(ApiError::server("TOKEN_EXPIRED", 401)));
  net->push_entries(accept_first(1));
  EXPECT_FALSE(cycle());
  const auto calls = net->entries_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].access_token, "at-1");
  EXPECT_EQ(calls[1].access_token, "at-other");
  EXPECT_TRUE(net->refresh_calls().empty());
  EXPECT_EQ(one("SELECT synced AS v FROM time_slots"), "1");
}

TEST_F(CycleTest, OneBatchPerCycleThenTheAcceptedSlotsScreenshotsAndIdlePeriods) {
  sign_in();
  for (int i = 0; i < 60; ++i) {
    insert_slot(timefmt::rfc3339_z(UtcTime{} + std::chrono::seconds(1'767'225'600 + i * 600)));
  }
  const std::int64_t first = std::stoll(one("SELECT MIN(id) AS v FROM time_slots"));
  insert_screenshot(first, "2026-01-01T00:01:00.000000+00:00");
  insert_idle(first, "2026-01-01T00:05:00Z", "2026-01-01T00:06:00Z");
  net->push_entries(accept_first(50));
  net->push_screenshot(api::sync::ScreenshotResponse{"u", false, std::nullopt, std::nullopt});
  net->push_idle(api::sync::IdlePeriodResponse{"ip-1", false, std::nullopt, std::nullopt});
  EXPECT_FALSE(cycle());
  ASSERT_EQ(net->entries_calls().size(), 1u);
  EXPECT_EQ(net->entries_calls()[0].entries.size(), 50u);
  EXPECT_EQ(net->screenshot_calls().at(0).params.time_entry_id, net->idle_calls().at(0).params.time_entry_id);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM time_slots WHERE synced = 1"), "50");
  EXPECT_EQ(events.count("sync-completed"), 1u);

  net->push_entries(accept_first(50));
  EXPECT_FALSE(cycle());
  ASSERT_EQ(net->entries_calls().size(), 2u);
  EXPECT_EQ(net->entries_calls()[1].entries.size(), 10u);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM time_slots WHERE synced = 1"), "60");
}

// A post whose reply was lost may have reached the server: a conflict for those slots afterwards means the server
// holds them, and their screenshots must not be deleted unsent.
TEST_F(CycleTest, ConflictAfterALostReplyKeepsTheScreenshots) {
  sign_in();
  const std::int64_t a = insert_slot("2026-01-01T09:00:00Z");
  const std::int64_t b = insert_slot("2026-01-01T09:10:00Z");
  const std::int64_t shot = insert_screenshot(a, "2026-01-01T09:01:00.000000+00:00");
  const std::string file = screenshot_path(shot);
  net->push_entries(tl::unexpected(ApiError::other("error sending request for url (x): connection reset")));
  EXPECT_TRUE(cycle());
  for (int i = 0; i < 3; ++i) net->push_entries(tl::unexpected(server_error(409, "DUPLICATE_ENTRY")));
  cycle();
  EXPECT_EQ(net->entries_calls().size(), 4u);
  for (const auto id : {a, b}) {
    EXPECT_EQ(one("SELECT synced || '|' || closed_reason AS v FROM time_slots WHERE id = " + std::to_string(id)),
              "3|SERVER_CONFLICT");
  }
  EXPECT_EQ(one("SELECT synced AS v FROM screenshots"), "0");
  EXPECT_TRUE(std::filesystem::exists(file));
}

// An answer that names no slot of the batch must not bring the same batch back at once, every 30 s, for ever.
TEST_F(CycleTest, AnAnswerNamingNoSlotFailsTheCycleAndCostsAnAttempt) {
  sign_in();
  insert_slot();
  net->push_entries(api::sync::SyncTimeEntriesResponse{});
  EXPECT_TRUE(cycle());
  EXPECT_EQ(one("SELECT synced || '|' || sync_attempts AS v FROM time_slots"), "0|1");
}

// Screenshots of slots accepted earlier: at most fifty a cycle, and a server that keeps failing stops the pass
// after three uploads in a row and counts towards the back-off.
TEST_F(CycleTest, OrphanScreenshotPassIsBounded) {
  sign_in();
  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1, "entry-1");
  for (int i = 0; i < 55; ++i) insert_screenshot(slot, "2026-01-01T09:01:00.000000+00:00");
  for (int i = 0; i < 3; ++i) net->push_screenshot(tl::unexpected(server_error(503, "UNAVAILABLE")));
  EXPECT_TRUE(cycle());
  EXPECT_EQ(net->screenshot_calls().size(), 3u);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM screenshots WHERE synced = 0 AND sync_attempts = 0"), "55");

  for (int i = 0; i < 55; ++i)
    net->push_screenshot(api::sync::ScreenshotResponse{"u", false, std::nullopt, std::nullopt});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(net->screenshot_calls().size(), 53u);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM screenshots WHERE synced = 0"), "5");
}

}  // namespace
}  // namespace kelvaro::sync::test
