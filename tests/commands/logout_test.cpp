// Sign-out: what it deletes and keeps, the expiry path that keeps unsent work for the member's next sign-in, and
// the bounded wait for the timer's stop.
#include <chrono>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/account.hpp"
#include "commands_fixture.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace demo = kelvaro::test::demo;

namespace {

class Logout : public test::CommandsFixture {
 protected:
  void TearDown() override {
    queue.receiver.core().channel.close();
    runtime.stop();
  }

  Result<void> logout(bool keep_data, std::chrono::milliseconds limit = 10ms) {
    return runtime.block_on(commands::log_out(app, *pool, keep_data, limit));
  }

  std::int64_t slot(std::int64_t profile, std::int64_t synced) {
    auto id = pool->with_connection([&](db::Connection& c) -> Result<std::int64_t> {
      auto r = c.execute(
          "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, is_break, profile_id, "
          "time_type) VALUES ('p', '2026-03-02T09:00:00Z', '2026-03-02T09:10:00Z', 600, ?, 0, ?, 'WORK')",
          synced, profile);
      if (!r) return fail(r.error());
      return c.last_insert_rowid();
    });
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }
  // A screenshot row of `slot_id`; with `file` its image exists on disk.
  std::filesystem::path shot(std::int64_t slot_id, std::int64_t synced, bool file = true) {
    const auto path = tmp.path() / ("shot-" + std::to_string(++shots_) + ".jpg");
    if (file) std::ofstream(path) << "jpeg";
    auto r = pool->with_connection([&](db::Connection& c) {
      return c.execute("INSERT INTO screenshots (time_slot_id, file_path, taken_at, synced) VALUES (?, ?, 'now', ?)",
                       slot_id, path.string(), synced);
    });
    EXPECT_TRUE(r) << r.error().message;
    return path;
  }
  void note(std::int64_t profile, std::int64_t synced) {
    auto r = pool->with_connection([&](db::Connection& c) {
      return c.execute(
          "INSERT INTO notes (client_note_id, profile_id, project_id, content, created_at, synced) "
          "VALUES (?, ?, 'p', 'n', '2026-03-02T09:00:00Z', ?)",
          "note-" + std::to_string(++notes_), profile, synced);
    });
    EXPECT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> slots() const {
    return column("SELECT profile_id || ':' || synced AS v FROM time_slots ORDER BY id");
  }
  std::size_t stops_sent() {
    std::size_t n = 0;
    while (auto c = queue.receiver.core().channel.try_receive()) n += std::holds_alternative<timer::Stop>(*c);
    return n;
  }

  int shots_ = 0;
  int notes_ = 0;
};

TEST_F(Logout, SignOutDeletesWhatTheServerHasNotAcceptedAndKeepsTheRest) {
  const auto user = sign_in();
  const std::int64_t me = user.id;
  const auto accepted = slot(me, 1);
  slot(me, 1);
  const auto waiting = slot(me, 0);
  slot(me, 4);
  const auto someone_else = slot(me + 1, 0);
  const auto kept_shot = shot(accepted, 1);
  const auto unsent_shot_of_kept_slot = shot(accepted, 0);
  const auto unsent_shot = shot(waiting, 0);
  shot(waiting, 0, /*file=*/false);  // its file is gone already: passed over silently
  const auto other_shot = shot(someone_else, 0);
  note(me, 0);
  note(me, 1);
  note(me + 1, 0);
  ASSERT_TRUE(app::set_autostart_enabled(app.data_dir, true));
  ASSERT_TRUE(autostart.enable());

  ASSERT_TRUE(logout(false));

  EXPECT_EQ(slots(), (std::vector<std::string>{std::to_string(me) + ":1", std::to_string(me) + ":1",
                                               std::to_string(me + 1) + ":0"}));
  EXPECT_EQ(column("SELECT file_path AS v FROM screenshots ORDER BY id"),
            (std::vector<std::string>{kept_shot.string(), other_shot.string()}));
  EXPECT_TRUE(std::filesystem::exists(kept_shot));
  EXPECT_FALSE(std::filesystem::exists(unsent_shot_of_kept_slot));
  EXPECT_FALSE(std::filesystem::exists(unsent_shot));
  EXPECT_TRUE(std::filesystem::exists(other_shot));
  EXPECT_EQ(column("SELECT profile_id || ':' || synced AS v FROM notes ORDER BY id"),
            (std::vector<std::string>{std::to_string(me) + ":1", std::to_string(me + 1) + ":0"}));

  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 0);
  EXPECT_FALSE(std::filesystem::exists(account_file(demo::kUserId)));
  EXPECT_EQ(manifest().active_profile_id, std::nullopt);
  EXPECT_FALSE(manifest().client.autostart_enabled);
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_EQ(stops_sent(), 1u);
  EXPECT_THAT(capture.messages("kelvaro_lib::commands::logout"),
              ElementsAre("[logout] deleted 1 unsynced note(s)",
                          "[logout] deleted unsynced screenshot file: " + unsent_shot_of_kept_slot.string(),
                          "[logout] deleted unsynced screenshot file: " + unsent_shot.string()));
}

// The sign-out dialog's figures are the rows sign-out then removes, kind by kind.
TEST_F(Logout, TheSummaryCountsWhatSignOutDeletes) {
  const auto user = sign_in();
  const std::int64_t me = user.id;
  const auto accepted = slot(me, 1);
  const auto waiting = slot(me, 0);
  const auto held = slot(me, 4);
  const auto open = slot(me, 2);
  const auto someone_else = slot(me + 1, 0);
  shot(accepted, 1);
  shot(accepted, 0);
  shot(waiting, 0);
  shot(waiting, 3, /*file=*/false);  // discarded: no picture to lose
  shot(open, 0);
  shot(someone_else, 0);
  const auto idle = [&](std::int64_t slot_id, std::int64_t synced) {
    auto r = pool->with_connection([&](db::Connection& c) {
      return c.execute(
          "INSERT INTO idle_periods (time_slot_id, started_at, ended_at, duration_secs, synced) "
          "VALUES (?, '2026-03-02T09:01:00Z', '2026-03-02T09:06:00Z', 300, ?)",
          slot_id, synced);
    });
    ASSERT_TRUE(r) << r.error().message;
  };
  idle(accepted, 1);
  idle(waiting, 1);
  idle(held, 0);
  idle(open, 0);
  idle(someone_else, 0);
  note(me, 0);
  note(me, 0);
  note(me, 1);
  note(me + 1, 0);

  auto losses = commands::sign_out_losses(*pool, me);
  ASSERT_TRUE(losses) << losses.error().message;
  EXPECT_EQ(losses->open_slots, 1);
  EXPECT_EQ(losses->slots, 2);
  EXPECT_EQ(losses->screenshots, 3);
  EXPECT_EQ(losses->idle_periods, 3);
  EXPECT_EQ(losses->notes, 2);

  const auto rows = [&] {
    return std::vector<std::int64_t>{
        count("SELECT COUNT(*) FROM time_slots"),
        count("SELECT COUNT(*) FROM screenshots WHERE synced != 3"),
        count("SELECT COUNT(*) FROM idle_periods"),
        count("SELECT COUNT(*) FROM notes"),
    };
  };
  const auto before = rows();
  ASSERT_TRUE(logout(false));
  const auto after = rows();
  EXPECT_EQ(before[0] - after[0], losses->open_slots + losses->slots);
  EXPECT_EQ(before[1] - after[1], losses->screenshots);
  EXPECT_EQ(before[2] - after[2], losses->idle_periods);
  EXPECT_EQ(before[3] - after[3], losses->notes);
}

TEST_F(Logout, AnExpiredSessionKeepsUnsentWorkForTheSameMembersNextSignIn) {
  const auto user = sign_in();
  const auto waiting = slot(user.id, 0);
  const auto image = shot(waiting, 0);
  note(user.id, 0);

  ASSERT_TRUE(logout(true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 0);
  EXPECT_FALSE(std::filesystem::exists(account_file(demo::kUserId)));
  EXPECT_EQ(stops_sent(), 1u);

  // The same member signs in again: the kept rows belong to the signed-in profile, still waiting for upload.
  auto again = commands::log_in(app, *pool, root, demo::kEmail, demo::kPassword);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, user.id);
  EXPECT_EQ(slots(), std::vector<std::string>{std::to_string(user.id) + ":0"});
  EXPECT_EQ(column("SELECT file_path AS v FROM screenshots WHERE synced = 0"),
            std::vector<std::string>{image.string()});
  EXPECT_TRUE(std::filesystem::exists(image));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE synced = 0"), 1);
}

TEST_F(Logout, TheWaitForTheTimersStopIsBounded) {
  sign_in();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      // Room in the queue, nobody confirms.
      {"no confirmation", [] {}, 300ms},
      // A confirmation given before sign-out started (nobody awaited it) does not end the wait.
      {"stale confirmation", [this] { timer.stop_done->notify_waiters(); }, 300ms},
      // A full queue: the send itself waits, within the same limit.
      {"full queue",
       [this] {
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(timer.command_tx.try_send(timer::Break{}));
       },
       commands::kLogoutStopLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)stops_sent();
    c.arrange();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(logout(false, c.limit));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.limit - 20ms);
    EXPECT_LT(took, c.limit + 1500ms);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 0);
    sign_in();
  }
}

TEST_F(Logout, AConfirmedStopEndsTheWaitAtOnce) {
  sign_in();
  runtime.spawn([this]() -> rt::Task<void> {
    for (;;) {
      auto next = queue.receiver.core().channel.receive();
      auto cmd = co_await std::move(next);
      if (!cmd) co_return;
      if (std::holds_alternative<timer::Stop>(*cmd)) timer.stop_done->notify_waiters();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(logout(false, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Logout, NobodySignedInStillStopsAndSucceeds) {
  const auto stray = slot(0, 0);
  (void)stray;
  ASSERT_TRUE(logout(false));
  EXPECT_TRUE(slots().empty());
  EXPECT_EQ(stops_sent(), 1u);
}

TEST_F(Logout, AFailingAutostartIsLoggedAndSignOutGoesOn) {
  sign_in();
  ASSERT_TRUE(app::set_autostart_enabled(app.data_dir, true));
  autostart.fail("read-only config");
  ASSERT_TRUE(logout(false));
  EXPECT_TRUE(manifest().client.autostart_enabled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 0);
  EXPECT_THAT(capture.messages("kelvaro_lib::commands::logout"),
              ElementsAre("[logout] failed to disable autostart: read-only config"));
}

TEST_F(Logout, SignOutOpensTheProfileRefreshGate) {
  sign_in();
  ASSERT_TRUE(commands::cmd_refresh_user(ctx(), {}));
  EXPECT_NE(app.registry->last_profile_refresh.load(), 0);
  ASSERT_TRUE(logout(false));
  EXPECT_EQ(app.registry->last_profile_refresh.load(), 0);
  sign_in();
  ASSERT_TRUE(commands::cmd_refresh_user(ctx(), {}));
  EXPECT_EQ(paths().size(), 1u);
}

}  // namespace
