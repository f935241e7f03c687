#include "commands/notes.hpp"

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "db/models/user.hpp"

using namespace kelvaro;
using test::AppHarness;

namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NoteContent, CleaningTrimmingAndTheLimit) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> stored;  // none: refused with `error`
    std::string error = {};
  };
  const std::string empty = "note content cannot be empty";
  const Case cases[] = {
      {"trimmed at both ends", "  word \n", "word"},
      {"interior whitespace kept", "a\tb\n\nc\r\nd   e", "a\tb\n\nc\r\nd   e"},
      {"bell and delete removed",
       "a\x07"
       "b\x7f"
       "c",
       "abc"},
      {"C1 control kept",
       "a\xc2\x80"
       "b",
       "a\xc2\x80"
       "b"},
      {"only spaces, line feeds and removed controls", " \n\x01\x02 \t", std::nullopt, empty},
      {"only no-break spaces", "\xc2\xa0\xc2\xa0", std::nullopt, empty},
      {"only ideographic spaces", "\xe3\x80\x80", std::nullopt, empty},
      {"500 letters", std::string(500, 'x'), std::string(500, 'x')},
      {"501 letters", std::string(501, 'x'), std::nullopt, "note content exceeds 500 characters (got 501)"},
      {"500 two-byte letters", repeat("\xc3\xa9", 500), repeat("\xc3\xa9", 500)},
      {"501 two-byte letters", repeat("\xc3\xa9", 501), std::nullopt, "note content exceeds 500 characters (got 501)"},
      {"500 letters and removed controls", std::string(500, 'x') + std::string(10, '\x01'), std::string(500, 'x')},
      {"500 letters inside spaces", "   " + std::string(500, 'x') + "   ", std::string(500, 'x')},
  };
  for (const auto& c : cases) {
    auto r = commands::clean_note_content(c.raw);
    if (c.stored) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *c.stored) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

class NoteCommands : public ::testing::Test, public AppHarness {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  void SetUp() override { app.clock = clock_; }
  std::int64_t note_rows() {
    auto n = pool.with_connection([](db::Connection& c) {
      return c.query_first("SELECT COUNT(*) AS n FROM notes",
                           [](const db::Row& r) -> Result<std::int64_t> { return r.i64("n"); });
    });
    return n && *n ? **n : -1;
  }
};

TEST_F(NoteCommands, StoredAsTheRowThePageGets) {
  register_pool();
  // Nobody signed in: refused before the content is looked at, and nothing is stored.
  EXPECT_EQ(commands::add_note(app, "p", "").error().message, "no active profile");
  EXPECT_EQ(commands::add_note(app, "p", "text").error().message, "no active profile");
  auto none = commands::list_session_notes(app, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const auto id = sign_in("u-1");
  log::Capture logs;
  auto note = commands::add_note(app, "proj&1",
                                 "  \x07"
                                 "fixed the build\xc3\xa9 \n");
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(note->profile_id, id);
  EXPECT_EQ(note->project_id, "proj&1");
  EXPECT_EQ(note->content, "fixed the build\xc3\xa9");
  EXPECT_EQ(note->created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(note->client_note_id.size(), 36u);
  const std::string expected = "{\"id\":" + std::to_string(note->id) + ",\"client_note_id\":\"" + note->client_note_id +
                               "\",\"profile_id\":" + std::to_string(id) +
                               ",\"project_id\":\"proj&1\",\"content\":\"fixed the build\xc3\xa9\",\"created_at\":"
                               "\"2026-01-01T00:00:00Z\",\"synced\":0,\"sync_attempts\":0,\"remote_id\":null}";
  EXPECT_EQ(json::dump(note->to_json()), expected);
  EXPECT_EQ(
      logs.messages("kelvaro_lib::notes::commands"),
      (std::vector<std::string>{"[notes] added note client_id=" + note->client_note_id + " project=proj&1 len=16"}));

  // Refused content stores nothing; an empty project id is taken as it is.
  EXPECT_EQ(commands::add_note(app, "p", std::string(501, 'x')).error().message,
            "note content exceeds 500 characters (got 501)");
  EXPECT_EQ(note_rows(), 1);
  ASSERT_TRUE(commands::add_note(app, "", "x"));
  EXPECT_EQ(note_rows(), 2);
}

TEST_F(NoteCommands, ListedNewestFirstSinceAMoment) {
  register_pool();
  sign_in("u-1");
  auto a = commands::add_note(app, "p", "a");
  clock_->advance(std::chrono::seconds(60));
  auto b = commands::add_note(app, "p", "b");
  auto c = commands::add_note(app, "p", "c");  // same second as b
  ASSERT_TRUE(a && b && c);
  sign_in("u-2");
  ASSERT_TRUE(commands::add_note(app, "p", "someone else's"));
  sign_in("u-1");

  auto ids = [&](std::string_view since) {
    std::vector<std::int64_t> out;
    auto listed = commands::list_session_notes(app, since);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& n : *listed) out.push_back(n.id);
    return out;
  };
  EXPECT_EQ(ids("2026-01-01T00:00:00Z"), (std::vector<std::int64_t>{c->id, b->id, a->id}));
  EXPECT_EQ(ids(b->created_at), (std::vector<std::int64_t>{c->id, b->id}));
  EXPECT_TRUE(ids("2026-01-02T00:00:00Z").empty());
}

TEST_F(NoteCommands, RequireNotesFollowsTheSettingsInEffect) {
  EXPECT_FALSE(commands::require_notes(app));
  SharedTrackingSettings settings;
  app.registry->tracking_settings.set(settings);
  EXPECT_FALSE(commands::require_notes(app));
  settings.with([](TrackingSettings& s) { s.require_notes = true; });
  EXPECT_TRUE(commands::require_notes(app));
}

}  // namespace
