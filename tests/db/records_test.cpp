#include <gtest/gtest.h>

#include "db/models/note.hpp"
#include "db/models/preferences.hpp"
#include "db/models/project.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "store_fixture.hpp"
#include "test_clock.hpp"

namespace kelvaro::db {
namespace {

using namespace std::chrono_literals;
using kelvaro::test::TempDir;
using test::exec;
using test::strings;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.emplace(test::open_current(dir_.path()));
    exec(*pool_, R"sql(
INSERT INTO users (id, remote_id, email, name, access_token, refresh_token, created_at, is_active)
  VALUES (1, 'u-1', 'a@x', 'A', '', '', 't', 1), (2, 'u-2', 'b@x', 'B', '', '', 't', 0);
)sql");
  }
  TempDir dir_;
  std::optional<Pool> pool_;
};

Project project(const std::string& remote_id, const std::string& name, std::optional<std::string> org_name,
                std::optional<std::string> org_id = "org-a") {
  Project p;
  p.remote_id = remote_id;
  p.name = name;
  p.created_at = "2026-01-01T00:00:00Z";
  p.org_id = std::move(org_id);
  p.org_name = std::move(org_name);
  return p;
}

std::vector<std::string> active_names(const Pool& pool, std::int64_t user) {
  auto list = Project::get_active(pool, user);
  EXPECT_TRUE(list) << list.error().message;
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p.org_name.value_or("-") + "/" + p.name);
  return out;
}

TEST_F(RecordsTest, ActiveProjectsComeGroupedByOrganisationThenName) {
  EXPECT_TRUE(active_names(*pool_, 1).empty());
  ASSERT_TRUE(Project::save_many(
      *pool_, 1,
      {project("1", "beta", "Zeta Org"), project("2", "Alpha", "Zeta Org"), project("3", "alpha", "Acme"),
       project("4", "Zulu", "Acme"), project("5", "loose", std::nullopt, std::nullopt), project("6", "Beta", "acme")}));
  ASSERT_TRUE(Project::save_many(*pool_, 2, {project("1", "other user", "Acme")}));
  EXPECT_EQ(active_names(*pool_, 1), (std::vector<std::string>{"-/loose", "Acme/Zulu", "Acme/alpha", "Zeta Org/Alpha",
                                                               "Zeta Org/beta", "acme/Beta"}));
}

TEST_F(RecordsTest, SavingAKnownProjectKeepsItsRowAndTakesTheNewValues) {
  ASSERT_TRUE(Project::save_many(*pool_, 1, {project("p-1", "Old", "Acme")}));
  auto before = Project::get_active(*pool_, 1);
  ASSERT_TRUE(before && before->size() == 1);
  Project renamed = project("p-1", "New", "Other", "org-b");
  renamed.created_at = "2030-01-01T00:00:00Z";
  renamed.user_id = 2;  // ignored: the parameter decides
  ASSERT_TRUE(Project::save_many(*pool_, 1, {renamed}));
  auto after = Project::get_active(*pool_, 1);
  ASSERT_TRUE(after && after->size() == 1);
  EXPECT_EQ(after->front().id, before->front().id);
  EXPECT_EQ(after->front().created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(after->front().name, "New");
  EXPECT_EQ(after->front().org_id, "org-b");
  EXPECT_EQ(after->front().user_id, 1);
}

TEST_F(RecordsTest, AListWithOneRefusedRecordStoresNothing) {
  ASSERT_TRUE(Project::save_many(*pool_, 1, {project("p-1", "Kept", "Acme")}));
  exec(*pool_,
       "CREATE TRIGGER refuse BEFORE INSERT ON projects WHEN NEW.name = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = Project::save_many(
      *pool_, 1, {project("p-1", "Renamed", "Acme"), project("p-2", "Fine", "Acme"), project("p-3", "bad", "Acme")});
  ASSERT_FALSE(r);
  EXPECT_EQ(active_names(*pool_, 1), std::vector<std::string>{"Acme/Kept"});
  EXPECT_TRUE(Project::save_many(*pool_, 1, {}));
}

TEST_F(RecordsTest, DeactivatingAnOrganisationTouchesOnlyItsProjects) {
  ASSERT_TRUE(Project::save_many(*pool_, 1,
                                 {project("1", "a", "A", "org-a"), project("2", "b", "B", "org-b"),
                                  project("3", "none", std::nullopt, std::nullopt)}));
  ASSERT_TRUE(Project::save_many(*pool_, 2, {project("1", "a", "A", "org-a")}));
  ASSERT_TRUE(Project::deactivate_for_org(*pool_, 1, "org-a"));
  EXPECT_EQ(active_names(*pool_, 1), (std::vector<std::string>{"-/none", "B/b"}));
  EXPECT_EQ(active_names(*pool_, 2), std::vector<std::string>{"A/a"});
}

TEST(ProjectJson, KeysInOrderWithNulls) {
  Project p = project("r", "n", std::nullopt, std::nullopt);
  p.id = 4;
  EXPECT_EQ(json::dump(p.to_json()), R"({"id":4,"user_id":null,"remote_id":"r","name":"n","is_active":1,)"
                                     R"("created_at":"2026-01-01T00:00:00Z","org_id":null,"org_name":null})");
}

std::vector<std::string> contents(const Result<std::vector<Note>>& notes) {
  EXPECT_TRUE(notes) << notes.error().message;
  std::vector<std::string> out;
  if (notes) {
    for (const auto& n : *notes) out.push_back(n.content);
  }
  return out;
}

TEST_F(RecordsTest, NotesAreStoredAsGivenAndListedNewestFirst) {
  TestClock clock(timefmt::from_unix_seconds(1767225600) + 400ms);  // 2026-01-01T00:00:00.4Z
  auto first = Note::create(*pool_, 1, "p-1", "  first  ", clock);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(first->content, "  first  ");
  EXPECT_TRUE(uuid::is_hyphenated(first->client_note_id));
  EXPECT_EQ(first->client_note_id[14], '4');
  EXPECT_EQ(first->synced, 0);
  EXPECT_FALSE(first->remote_id);
  ASSERT_TRUE(Note::create(*pool_, 1, "p-1", "same second", clock));
  clock.advance(1s);
  ASSERT_TRUE(Note::create(*pool_, 1, "p-2", "later", clock));
  ASSERT_TRUE(Note::create(*pool_, 2, "p-1", "other profile", clock));

  struct Case {
    const char* since;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", {"later", "same second", "  first  "}},
      {"2026-01-01T00:00:00.5Z", {"later", "same second", "  first  "}},  // "Z" sorts after ".5Z"
      {"2026-01-01T00:00:01Z", {"later"}},
      {"2026-01-01T00:00:02Z", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contents(Note::list_for_profile_since(*pool_, 1, c.since)), c.expected) << c.since;
}

TEST_F(RecordsTest, PendingNotesAndSignOutDeletion) {
  TestClock clock;
  for (const char* text : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(Note::create(*pool_, 1, "p", text, clock));
    clock.advance(1s);
  }
  ASSERT_TRUE(Note::create(*pool_, 2, "p", "other", clock));
  exec(*pool_, "UPDATE notes SET sync_attempts = 20 WHERE content = 'b'");
  exec(*pool_, "UPDATE notes SET sync_attempts = 19 WHERE content = 'c'");
  exec(*pool_, "UPDATE notes SET synced = 1, remote_id = 'srv-d' WHERE content = 'd'");
  EXPECT_EQ(contents(Note::list_pending_for_sync(*pool_, 1, 20)), (std::vector<std::string>{"a", "c"}));

  EXPECT_EQ(*Note::delete_unsynced_for_profile(*pool_, 1), 3u);
  EXPECT_EQ(*Note::delete_unsynced_for_profile(*pool_, 1), 0u);
  auto left = Note::list_for_profile_since(*pool_, 1, "");
  ASSERT_TRUE(left && left->size() == 1);
  EXPECT_EQ(left->front().remote_id, "srv-d");
  EXPECT_EQ(json::dump(left->front().to_json()),
            R"({"id":4,"client_note_id":")" + left->front().client_note_id +
                R"(","profile_id":1,"project_id":"p","content":"d","created_at":"2026-01-01T00:00:03Z",)"
                R"("synced":1,"sync_attempts":0,"remote_id":"srv-d"})");
  EXPECT_EQ(contents(Note::list_for_profile_since(*pool_, 2, "")), std::vector<std::string>{"other"});
}

TEST_F(RecordsTest, PreferencesPerUser) {
  auto missing = get_preference(*pool_, 1, "last_project_id");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(set_preference(*pool_, 1, "last_project_id", ""));
  EXPECT_EQ(*get_preference(*pool_, 1, "last_project_id"), "");
  ASSERT_TRUE(set_preference(*pool_, 1, "last_project_id", "p-2"));
  ASSERT_TRUE(set_preference(*pool_, 2, "last_project_id", "p-9"));
  EXPECT_EQ(*get_preference(*pool_, 1, "last_project_id"), "p-2");
  EXPECT_EQ(*get_preference(*pool_, 2, "last_project_id"), "p-9");
  EXPECT_FALSE(*get_preference(*pool_, 1, "Last_Project_Id"));
  EXPECT_EQ(test::scalar(*pool_, "SELECT COUNT(*) FROM preferences"), 2);
  // Sign-out leaves preferences in place.
  ASSERT_TRUE(User::logout_current(pool_->with_profile_root(dir_.path())));
  EXPECT_EQ(*get_preference(*pool_, 1, "last_project_id"), "p-2");
}

class SettingsCacheTest : public RecordsTest {
 protected:
  std::optional<SharedFlag> is_tracking;  // none: set-up has not registered the timer's flag yet
  std::vector<std::string> save(const TrackingSettings& s) {
    log::Capture capture;
    auto r = TrackingSettingsCache::save_for_user(*pool_, 1, "org-1", s, is_tracking);
    EXPECT_TRUE(r) << r.error().message;
    return capture.messages("audit");
  }
};

TEST_F(SettingsCacheTest, FirstSaveStoresWithoutAuditAndReadsBack) {
  EXPECT_FALSE(*TrackingSettingsCache::get_for_user(*pool_, 1, "org-1"));
  TrackingSettings s;
  s.idle_timeout_seconds = 120;
  TestClock clock(timefmt::from_unix_seconds(1767225600) + 123456us);
  log::Capture capture;
  ASSERT_TRUE(TrackingSettingsCache::save_for_user(*pool_, 1, "org-1", s, std::nullopt, clock));
  EXPECT_TRUE(capture.messages("audit").empty());
  EXPECT_EQ(*TrackingSettingsCache::get_for_user(*pool_, 1, "org-1"), s);
  EXPECT_FALSE(*TrackingSettingsCache::get_for_user(*pool_, 1, "org-2"));
  EXPECT_EQ(strings(*pool_, "SELECT settings_json || ' ' || fetched_at AS v FROM tracking_settings_cache"),
            std::vector<std::string>{to_json_text(s) + " 2026-01-01T00:00:00.123456+00:00"});
}

TEST_F(SettingsCacheTest, ChangesAreAuditedInTheirFixedOrder) {
  SharedFlag tracking;
  tracking.store(true);
  save(TrackingSettings{});
  is_tracking = tracking;

  TrackingSettings next;
  next.keep_idle_mode = IdleKeepMode::Always;
  next.idle_timeout_seconds = 600;
  EXPECT_EQ(save(next), (std::vector<std::string>{
                            "SETTINGS_CHANGED idle_timeout_seconds 300 -> 600 while_tracking=1",
                            "SETTINGS_CHANGED keep_idle_mode Prompt -> Always while_tracking=1",
                        }));

  TrackingSettings all = next;
  all.idle_timeout_seconds = 60;
  all.idle_detection_enabled = false;
  all.keep_idle_mode = IdleKeepMode::Never;
  all.screenshots_enabled = false;
  all.amount_of_screenshots_per_interval = 0;
  all.app_tracking_enabled = false;
  all.full_url_tracking_enabled = true;
  all.location_tracking_enabled = true;
  tracking.store(false);
  EXPECT_EQ(save(all), (std::vector<std::string>{
                           "SETTINGS_CHANGED idle_timeout_seconds 600 -> 60 while_tracking=0",
                           "SETTINGS_CHANGED idle_detection_enabled true -> false while_tracking=0",
                           "SETTINGS_CHANGED keep_idle_mode Always -> Never while_tracking=0",
                           "SETTINGS_CHANGED screenshots_enabled true -> false while_tracking=0",
                           "SETTINGS_CHANGED amount_of_screenshots_per_interval 3 -> 0 while_tracking=0",
                           "SETTINGS_CHANGED app_tracking_enabled true -> false while_tracking=0",
                           "SETTINGS_CHANGED full_url_tracking_enabled false -> true while_tracking=0",
                           "SETTINGS_CHANGED location_tracking_enabled false -> true while_tracking=0",
                       }));

  // Settings outside the audited set change silently, but are stored.
  TrackingSettings quiet = all;
  quiet.screenshot_interval_minutes = 20;
  quiet.require_notes = true;
  quiet.break_duration_secs = 900;
  quiet.policy.daily_limit_hours = 8;
  EXPECT_TRUE(save(quiet).empty());
  EXPECT_EQ(*TrackingSettingsCache::get_for_user(*pool_, 1, "org-1"), quiet);
  EXPECT_TRUE(save(quiet).empty());
}

TEST_F(SettingsCacheTest, BeforeTheFlagIsHandedInChangesReadAsNotTracking) {
  save(TrackingSettings{});
  TrackingSettings next;
  next.screenshots_enabled = false;
  EXPECT_EQ(save(next),
            std::vector<std::string>{"SETTINGS_CHANGED screenshots_enabled true -> false while_tracking=0"});
}

TEST_F(SettingsCacheTest, OldAndDamagedCacheTexts) {
  exec(*pool_, R"sql(
INSERT INTO tracking_settings_cache (user_id, org_id, settings_json, fetched_at) VALUES
  (1, 'old', '{"screenshot_interval_minutes":10,"idle_timeout_seconds":900,"keep_idle_mode":"NEVER"}', 'f'),
  (1, 'org-1', 'not json at all', 'f');
)sql");
  auto old = TrackingSettingsCache::get_for_user(*pool_, 1, "old");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->break_duration_secs, 3600u);
  EXPECT_EQ((*old)->idle_timeout_seconds, 900u);
  EXPECT_EQ((*old)->keep_idle_mode, IdleKeepMode::Never);

  EXPECT_FALSE(*TrackingSettingsCache::get_for_user(*pool_, 1, "org-1"));
  TrackingSettings fresh;
  fresh.idle_timeout_seconds = 1;
  EXPECT_TRUE(save(fresh).empty());  // a damaged text counts as nothing cached
  EXPECT_EQ(*TrackingSettingsCache::get_for_user(*pool_, 1, "org-1"), fresh);
}

}  // namespace
}  // namespace kelvaro::db
