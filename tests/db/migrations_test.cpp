#include "db/migrations.hpp"

#include <gtest/gtest.h>

#include <map>

#include "store_fixture.hpp"

namespace kelvaro::db {
namespace {

using kelvaro::test::TempDir;
using test::exec;
using test::scalar;
using test::strings;

std::vector<std::string> columns_of(const Pool& pool, const std::string& table) {
  return strings(pool, "SELECT name AS v FROM pragma_table_info('" + table + "') ORDER BY cid");
}

TEST(Migrations, EmptyDirectoryGetsTheFullSchemaAndBookkeeping) {
  TempDir dir;
  auto pool = init_db_at(dir / "fresh" / "io.kelvaro.app");
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "fresh" / "io.kelvaro.app" / "kelvaro.db"));

  EXPECT_EQ(
      strings(*pool, "SELECT name AS v FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      (std::vector<std::string>{"app_usage", "idle_periods", "notes", "preferences", "projects", "schema_migrations",
                                "screenshots", "sqlite_sequence", "time_slots", "tracking_settings_cache", "users"}));
  EXPECT_EQ(strings(*pool,
                    "SELECT name AS v FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                    "ORDER BY name"),
            (std::vector<std::string>{"idx_app_usage_slot_id", "idx_app_usage_synced", "idx_notes_profile_created",
                                      "idx_notes_unsynced", "idx_projects_user_active", "idx_projects_user_org",
                                      "idx_screenshots_slot_id", "idx_screenshots_synced", "idx_time_slots_ended_at",
                                      "idx_time_slots_local_date", "idx_time_slots_profile_day",
                                      "idx_time_slots_profile_synced", "idx_time_slots_synced"}));

  const std::map<std::string, std::vector<std::string>> expected_columns = {
      {"users",
       {"id", "remote_id", "email", "name", "avatar", "role", "access_token", "refresh_token", "created_at", "org_id",
        "org_name", "token_expires_at", "refresh_token_expires_at", "member_id", "is_active", "last_used_at"}},
      {"projects", {"id", "user_id", "remote_id", "name", "is_active", "created_at", "org_id", "org_name"}},
      {"time_slots",
       {"id",
        "project_id",
        "started_at",
        "ended_at",
        "duration_secs",
        "activity_percent",
        "synced",
        "remote_id",
        "sync_attempts",
        "client_id",
        "started_at_local_date",
        "is_break",
        "profile_id",
        "time_type",
        "tracked_secs",
        "closed_reason",
        "keyboard_percent",
        "mouse_percent",
        "network_public_ip",
        "network_gateway_mac",
        "network_unavailability_reason"}},
      {"screenshots",
       {"id", "time_slot_id", "file_path", "taken_at", "synced", "sync_attempts", "client_screenshot_id"}},
      {"app_usage",
       {"id", "time_slot_id", "app_name", "window_title", "url", "duration_secs", "started_at", "synced",
        "sync_attempts"}},
      {"idle_periods",
       {"id", "time_slot_id", "started_at", "ended_at", "duration_secs", "synced", "sync_attempts", "client_idle_id"}},
      {"notes",
       {"id", "client_note_id", "profile_id", "project_id", "content", "created_at", "synced", "sync_attempts",
        "remote_id"}},
      {"preferences", {"user_id", "key", "value"}},
      {"tracking_settings_cache", {"user_id", "org_id", "settings_json", "fetched_at"}},
      {"schema_migrations", {"version", "description", "installed_on", "success", "checksum", "execution_time"}},
  };
  for (const auto& [table, cols] : expected_columns) EXPECT_EQ(columns_of(*pool, table), cols) << table;

  // Cascades: deleting a slot removes its screenshots, usage and idle periods.
  for (const char* child : {"screenshots", "app_usage", "idle_periods"}) {
    EXPECT_EQ(strings(*pool, std::string("SELECT \"table\" || ':' || on_delete AS v FROM pragma_foreign_key_list('") +
                                 child + "')"),
              std::vector<std::string>{"time_slots:CASCADE"})
        << child;
  }

  std::vector<std::string> expected_versions;
  for (int v = 1; v <= 30; ++v) {
    if (v != 12) expected_versions.push_back(std::to_string(v));
  }
  EXPECT_EQ(strings(*pool, "SELECT CAST(version AS TEXT) AS v FROM schema_migrations ORDER BY version"),
            expected_versions);
  EXPECT_EQ(scalar(*pool,
                   "SELECT COUNT(*) FROM schema_migrations WHERE success = 1 AND length(checksum) = 48 "
                   "AND execution_time >= 0"),
            29);
  auto stored = pool->with_connection([](Connection& c) {
    return c.query("SELECT version, description, checksum FROM schema_migrations ORDER BY version",
                   [](const Row& r) -> Result<std::pair<std::string, Blob>> {
                     return std::pair{r.text("description"), r.blob("checksum")};
                   });
  });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), migrations().size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    EXPECT_EQ((*stored)[i].first, migrations()[i].description);
    EXPECT_EQ((*stored)[i].second, checksum(migrations()[i].sql));
  }
}

TEST(Migrations, ACurrentDatabaseRunsNothing) {
  TempDir dir;
  { Pool first = test::open_current(dir.path()); }
  Pool again = test::open_current(dir.path());
  const auto before = strings(again,
                              "SELECT version || ':' || execution_time || ':' || installed_on AS v "
                              "FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(run_migrations(again));
  EXPECT_EQ(strings(again,
                    "SELECT version || ':' || execution_time || ':' || installed_on AS v "
                    "FROM schema_migrations ORDER BY version"),
            before);
}

TEST(Migrations, UpgradeFromVersion23KeepsSlotsAndTheirRows) {
  TempDir dir;
  {
    Pool old = test::open_at_version(dir.path(), 23);
    exec(old, R"sql(
INSERT INTO users (id, remote_id, email, name, access_token, refresh_token, created_at, is_active)
  VALUES (1, 'u-1', 'a@x', 'A', '', '', '2026-01-01T00:00:00Z', 1);
INSERT INTO time_slots (id, project_id, started_at, ended_at, duration_secs, synced, user_remote_id, profile_id)
  VALUES (7, 'p', '2026-01-01T08:00:00Z', '2026-01-01T08:10:00Z', 600, 1, 'u-1', 1),
         (9, 'p', '2026-01-01T08:10:00Z', NULL, 0, 2, 'u-1', 1);
INSERT INTO screenshots (time_slot_id, file_path, taken_at) VALUES (7, '/a.jpg', 't'), (9, '/b.jpg', 't');
INSERT INTO app_usage (time_slot_id, app_name, window_title, started_at) VALUES (7, 'ed', 'w', 't');
INSERT INTO idle_periods (time_slot_id, started_at, ended_at, duration_secs) VALUES (9, 's', 'e', 60);
-- a deleted slot with the highest id: its id must not be handed out again
INSERT INTO time_slots (id, project_id, started_at) VALUES (12, 'p', 't');
DELETE FROM time_slots WHERE id = 12;
)sql");
  }
  Pool pool = test::open_current(dir.path());
  EXPECT_EQ(strings(pool, "SELECT id || ':' || profile_id || ':' || synced AS v FROM time_slots ORDER BY id"),
            (std::vector<std::string>{"7:1:1", "9:1:2"}));
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM screenshots"), 2);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM app_usage"), 1);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM idle_periods"), 1);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  exec(pool, "INSERT INTO time_slots (project_id, started_at) VALUES ('p', 't')");
  EXPECT_EQ(scalar(pool, "SELECT MAX(id) FROM time_slots"), 13);
  // The children follow the rebuilt table: deleting a slot still cascades.
  exec(pool, "DELETE FROM time_slots WHERE id = 9");
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM screenshots"), 1);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM idle_periods"), 0);
  EXPECT_EQ(scalar(pool, "PRAGMA foreign_keys"), 1);
}

TEST(Migrations, Version22GivesEverythingToTheNewestUserAndFoldsKeys) {
  TempDir dir;
  {
    Pool old = test::open_at_version(dir.path(), 21);
    exec(old, R"sql(
INSERT INTO users (id, remote_id, email, name, access_token, refresh_token, created_at)
  VALUES (1, 'u-1', 'a@x', 'A', 'at', 'rt', '2026-01-01T00:00:00Z'),
         (2, 'u-2', 'b@x', 'B', '', '', '2026-01-02T00:00:00Z');
INSERT INTO projects (id, remote_id, name, created_at, org_id) VALUES (5, 'r5', 'P5', 't', 'o'), (8, 'r8', 'P8', 't', NULL);
INSERT INTO preferences (key, value) VALUES ('last_project_id:r5', 'r5'), ('theme', 'dark'),
                                            ('last_project_id:r8', 'r8'), ('last_project_id', 'plain');
)sql");
    ASSERT_TRUE(run_migrations(old, test::migrations_up_to(22)));
    EXPECT_EQ(strings(old, "SELECT id || ':' || is_active || ':' || last_used_at AS v FROM users ORDER BY id"),
              (std::vector<std::string>{"1:0:2026-01-01T00:00:00Z", "2:1:2026-01-02T00:00:00Z"}));
    EXPECT_EQ(strings(old, "SELECT id || ':' || user_id || ':' || remote_id AS v FROM projects ORDER BY id"),
              (std::vector<std::string>{"5:2:r5", "8:2:r8"}));
    // Three rows fold into one key: the one written last wins and the start goes on.
    EXPECT_EQ(strings(old, "SELECT user_id || ':' || key || '=' || value AS v FROM preferences ORDER BY key"),
              (std::vector<std::string>{"2:last_project_id=plain", "2:theme=dark"}));
  }
  Pool pool = test::open_current(dir.path());
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM projects"), 2);
}

TEST(Migrations, Version26DropsCachedSettingsOfUsersWithoutOrganisation) {
  TempDir dir;
  Pool old = test::open_at_version(dir.path(), 25);
  exec(old, R"sql(
INSERT INTO users (id, remote_id, email, name, access_token, refresh_token, created_at, org_id)
  VALUES (1, 'u-1', 'a@x', 'A', '', '', 't', 'org-1'), (2, 'u-2', 'b@x', 'B', '', '', 't', NULL);
INSERT INTO tracking_settings_cache (user_id, settings_json, fetched_at) VALUES (1, '{}', 'f1'), (2, '{}', 'f2');
)sql");
  ASSERT_TRUE(run_migrations(old));
  EXPECT_EQ(strings(old, "SELECT user_id || ':' || org_id || ':' || fetched_at AS v FROM tracking_settings_cache"),
            std::vector<std::string>{"1:org-1:f1"});
}

TEST(Migrations, Version15BackFillsTheLocalDate) {
  TempDir dir;
  Pool old = test::open_at_version(dir.path(), 14);
  exec(old, "INSERT INTO time_slots (project_id, started_at) VALUES ('p', '2026-03-01T12:00:00Z')");
  ASSERT_TRUE(run_migrations(old, test::migrations_up_to(15)));
  EXPECT_EQ(strings(old, "SELECT started_at_local_date AS v FROM time_slots"),
            strings(old, "SELECT date('2026-03-01T12:00:00Z', 'localtime') AS v"));
}

TEST(Migrations, Version11LeavesUsageOfVanishedSlotsBehind) {
  TempDir dir;
  Pool old = test::open_at_version(dir.path(), 10);
  exec(old, R"sql(
INSERT INTO time_slots (id, project_id, started_at) VALUES (1, 'p', 't');
INSERT INTO app_usage (time_slot_id, app_name, window_title, started_at) VALUES (1, 'kept', 'w', 't'), (99, 'orphan', 'w', 't');
INSERT INTO screenshots (time_slot_id, file_path, taken_at, sync_attempts) VALUES (1, '/a.jpg', 't', 4);
)sql");
  ASSERT_TRUE(run_migrations(old));
  EXPECT_EQ(strings(old, "SELECT app_name || ':' || sync_attempts AS v FROM app_usage"),
            std::vector<std::string>{"kept:0"});
  EXPECT_EQ(strings(old, "SELECT file_path || ':' || sync_attempts AS v FROM screenshots"),
            std::vector<std::string>{"/a.jpg:4"});
}

TEST(Migrations, ChangedHistoryIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Migration>&, const Pool&)> change;
    const char* expected;
  };
  static const std::string modified_sql = std::string(migrations()[4].sql) + "\n";
  const Case cases[] = {
      {"modified", [](std::vector<Migration>& list, const Pool&) { list[4].sql = modified_sql; },
       "migration 5 was previously applied but has been modified"},
      {"missing from the program",
       [](std::vector<Migration>& list, const Pool&) {
         std::erase_if(list, [](const Migration& m) { return m.version == 7; });
       },
       "migration 7 was previously applied but is missing in the resolved migrations"},
      {"unknown version in the file",
       [](std::vector<Migration>&, const Pool& pool) {
         exec(pool,
              "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
              "VALUES (31, 'future', 1, x'00', 0)");
       },
       "migration 31 was previously applied but is missing in the resolved migrations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Pool pool = test::open_at_version(dir.path(), 20);
    std::vector<Migration> list(migrations().begin(), migrations().end());
    c.change(list, pool);
    auto r = run_migrations(pool, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.expected);
    EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM schema_migrations WHERE version = 21"), 0);
  }
}

TEST(Migrations, PartiallyAppliedAndFailingMigrations) {
  TempDir dir;
  Pool pool = test::open_at_version(dir.path(), 5);
  exec(pool, "UPDATE schema_migrations SET success = 0 WHERE version IN (3, 4)");
  auto dirty = run_migrations(pool);
  ASSERT_FALSE(dirty);
  EXPECT_NE(dirty.error().message.find("migration 3 is partially applied"), std::string::npos);

  // A failing statement rolls its migration back and stops the run.
  TempDir dir2;
  Pool pool2 = test::open_at_version(dir2.path(), 5);
  auto list = test::migrations_up_to(6);
  list.back().sql = "ALTER TABLE time_slots ADD COLUMN remote_id TEXT; SELECT * FROM no_such_table;";
  list.push_back(migrations()[6]);
  auto failed = run_migrations(pool2, list);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("no such table: no_such_table"), std::string::npos);
  EXPECT_EQ(scalar(pool2, "SELECT MAX(version) FROM schema_migrations"), 5);
  EXPECT_EQ(scalar(pool2, "SELECT COUNT(*) FROM pragma_table_info('time_slots') WHERE name = 'remote_id'"), 0);
}

}  // namespace
}  // namespace kelvaro::db
