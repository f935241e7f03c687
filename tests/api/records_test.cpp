#include <limits>

#include <gtest/gtest.h>

#include "api/models/auth.hpp"
#include "api/sync.hpp"
#include "api/wire.hpp"
#include "platform/base/json.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::api {
namespace {

json::Json parse(std::string_view text) {
  auto j = json::parse_strict(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : json::Json();
}

TEST(StatusOrBool, Reading) {
  struct Case {
    const char* value;
    std::optional<bool> want;  // none: the record is unreadable
  };
  const Case cases[] = {
      {"null", false},         {"true", true},         {"false", false},     {R"("SYNCED")", true},
      {R"("UPLOADED")", true}, {R"("synced")", false}, {R"("")", false},     {R"("FAILED")", false},
      {"1", std::nullopt},     {"0", std::nullopt},    {"[]", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sync::deserialize_sync_status(parse(c.value));
    if (c.want) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.want) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum StatusOrBool");
    }
  }
}

TEST(SyncEntryResultRead, AliasesDefaultsAndNulls) {
  struct Case {
    const char* body;
    bool readable;
    std::string time_entry_id;
    bool synced;
  };
  const Case cases[] = {
      {R"({"id":"x","status":"UPLOADED"})", true, "x", true},
      {R"({"timeEntryId":"y","synced":true})", true, "y", true},
      {R"({"status":"synced"})", true, "", false},
      {R"({"synced":null})", true, "", false},
      {R"({})", true, "", false},
      {R"({"status":1})", false, "", false},
      {R"({"timeEntryId":null})", false, "", false},
      {R"({"timeEntryId":"a","id":"b"})", false, "", false},
      {R"({"status":"SYNCED","synced":true})", false, "", false},
      {R"({"clientId":null})", false, "", false},
      {R"({"deduped":null})", false, "", false},
      {R"({"error":{"message":"no code"}})", false, "", false},
  };
  for (const auto& c : cases) {
    auto r = sync::SyncEntryResult::from_json(parse(c.body));
    ASSERT_EQ(r.has_value(), c.readable) << c.body << (r ? "" : " -> " + r.error().message);
    if (!r) continue;
    EXPECT_EQ(r->time_entry_id, c.time_entry_id) << c.body;
    EXPECT_EQ(r->synced, c.synced) << c.body;
  }
  auto dup = sync::SyncEntryResult::from_json(parse(R"({"timeEntryId":"a","id":"b"})"));
  EXPECT_EQ(dup.error().message, "duplicate field `timeEntryId`");
}

TEST(SyncEntryResultRead, FullOutcome) {
  auto r = sync::SyncEntryResult::from_json(parse(
      R"({"clientId":"c","timeEntryId":"t","startedAt":"s","synced":false,"deduped":true,
          "normalizedDurationSeconds":-3,"error":{"code":"PERIOD_LOCKED","message":"m","retryable":true},
          "reason":"locked","extra":[1,2]})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->client_id, "c");
  EXPECT_EQ(r->started_at, "s");
  EXPECT_TRUE(r->deduped);
  EXPECT_EQ(r->normalized_duration_seconds, -3);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, "PERIOD_LOCKED");
  EXPECT_TRUE(r->error->retryable);
  EXPECT_EQ(r->reason, "locked");
}

TEST(SyncTimeEntriesResponseRead, EntriesRequired) {
  auto empty = sync::SyncTimeEntriesResponse::from_json(parse(R"({"entries":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->synced, 0);
  EXPECT_EQ(empty->failed, 0);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->request_id);
  for (const char* bad : {R"({"synced":1})", R"({"entries":null})", R"({"entries":[],"synced":null})",
                          R"({"entries":[{"status":2}]})", R"({"entries":[],"failed":1.5})"}) {
    EXPECT_FALSE(sync::SyncTimeEntriesResponse::from_json(parse(bad))) << bad;
  }
}

TEST(UploadRepliesRead, ObjectsArraysAndDuplicates) {
  auto empty = sync::ScreenshotResponse::from_json(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->url, "");
  EXPECT_FALSE(empty->deduped);
  EXPECT_FALSE(empty->canonical_taken_at);
  EXPECT_FALSE(empty->error);

  auto alias = sync::ScreenshotResponse::from_json(parse(R"({"takenAt":"2026-01-01T00:00:00Z"})"));
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->canonical_taken_at, "2026-01-01T00:00:00Z");
  auto both = sync::ScreenshotResponse::from_json(parse(R"({"takenAt":"a","canonicalTakenAt":"b"})"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `canonicalTakenAt`");

  auto positional = sync::ScreenshotResponse::from_json(parse(R"(["https://x/1",true,null])"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->url, "https://x/1");
  EXPECT_TRUE(positional->deduped);
  EXPECT_FALSE(positional->canonical_taken_at);

  auto idle = sync::IdlePeriodResponse::from_json(parse(R"(["i-1",false,42])"));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->idle_period_id, "i-1");
  EXPECT_EQ(idle->normalized_duration_seconds, 42);
  auto note = sync::NoteResponse::from_json(parse(R"({"noteId":null,"deduped":true})"));
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->note_id);
  EXPECT_TRUE(note->deduped);

  struct Bad {
    const char* body;
    const char* message;
  };
  const Bad bad[] = {
      {R"("text")", "invalid type: string \"text\", expected struct ScreenshotResponse"},
      {R"({"url":null})", nullptr},
      {R"({"deduped":null})", nullptr},
      {R"(["u",false,null,null,"extra"])", nullptr},
  };
  for (const auto& b : bad) {
    auto r = sync::ScreenshotResponse::from_json(parse(b.body));
    ASSERT_FALSE(r) << b.body;
    if (b.message) {
      EXPECT_EQ(r.error().message, b.message);
    }
  }
  EXPECT_EQ(sync::NoteResponse::from_json(parse("5")).error().message,
            "invalid type: integer `5`, expected struct NoteResponse");
  EXPECT_EQ(sync::IdlePeriodResponse::from_json(parse("true")).error().message,
            "invalid type: boolean `true`, expected struct IdlePeriodResponse");
}

// The value a wire error names, for every JSON type: the words and the value's form are what the server's
// records have always been refused with.
TEST(WireDescribe, EveryJsonType) {
  const std::string long_text(70, 'x');
  const json::Json duplicate = parse(R"({"a":1,"a":2})")["a"];
  const std::pair<json::Json, std::string> cases[] = {
      {json::Json(nullptr), "null"},
      {json::Json(true), "boolean `true`"},
      {json::Json(-5), "integer `-5`"},
      {json::Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {json::Json(1.5), "floating point `1.5`"},
      {json::Json("text"), "string \"text\""},
      {json::Json(long_text), "string \"" + std::string(64, 'x') + "...\""},
      {json::Json::array(), "sequence"},
      {json::Json::object(), "map"},
      {duplicate, "a key given twice"},
  };
  for (const auto& [value, words] : cases) EXPECT_EQ(wire::describe(value), words) << value.dump();
}

TEST(AuthRecordsRead, LoginStrictness) {
  const std::string user = R"({"id":"u","email":"e@x","role":"MEMBER"})";
  auto ok = models::auth::LoginResponse::from_json(
      parse(R"({"user":)" + user + R"(,"access_token":"a","refresh_token":"r"})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->expires_in);
  EXPECT_FALSE(ok->refresh_token_expires_in);
  EXPECT_EQ(ok->user.id, "u");

  const char* bad[] = {
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"user":{"email":"e","role":"r"},"access_token":"a","refresh_token":"r"})",
      R"({"user":{"id":"u","role":"r"},"access_token":"a","refresh_token":"r"})",
      R"({"user":{"id":"u","email":"e"},"access_token":"a","refresh_token":"r"})",
      R"({"user":{"id":"u","email":"e","role":"r"},"access_token":null,"refresh_token":"r"})",
      R"({"user":{"id":"u","email":"e","role":"r"},"access_token":"a","refresh_token":"r","expires_in":-1})",
      R"({"user":{"id":"u","email":"e","role":"r"},"access_token":"a","refresh_token":"r","expires_in":1.5})",
  };
  for (const char* b : bad) EXPECT_FALSE(models::auth::LoginResponse::from_json(parse(b))) << b;
  EXPECT_EQ(models::auth::RemoteUser::from_json(parse(R"({"id":"u","email":"e"})")).error().message,
            "missing field `role`");
}

// Token pairs read from the server are made known to the scrubber at once.
TEST(AuthRecordsRead, TokenPairsReachTheScrubber) {
  const std::string user = R"({"id":"u","email":"e@x","role":"MEMBER"})";
  ASSERT_TRUE(models::auth::LoginResponse::from_json(
      parse(R"({"user":)" + user + R"(,"access_token":"login-acc-1","refresh_token":"login-ref-1"})")));
  ASSERT_TRUE(models::auth::RefreshResponse::from_json(
      parse(R"({"access_token":"rotated-acc-2","refresh_token":"rotated-ref-2"})")));
  EXPECT_EQ(crash::scrub_text("a login-acc-1 b login-ref-1 c rotated-acc-2 d rotated-ref-2"),
            "a [Filtered] b [Filtered] c [Filtered] d [Filtered]");
}

TEST(AuthRecordsRead, RefreshIgnoresExtraKeysAndMemberProjects) {
  auto r = models::auth::RefreshResponse::from_json(
      parse(R"({"access_token":"a","refresh_token":"r","expires_in":900,"user":{"id":"u"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expires_in, 900u);

  auto no_projects = models::auth::RemoteMemberMe::from_json(parse(R"({"id":"m"})"));
  ASSERT_TRUE(no_projects);
  EXPECT_TRUE(no_projects->projects.empty());
  EXPECT_FALSE(models::auth::RemoteMemberMe::from_json(parse(R"({"id":"m","projects":null})")));
  EXPECT_FALSE(models::auth::RemoteMemberMe::from_json(parse(R"({"id":"m","projects":[{"id":"p"}]})")));

  EXPECT_TRUE(models::auth::RemoteOrganization::list_from_json(parse("[]"))->empty());
  EXPECT_FALSE(models::auth::RemoteOrganization::list_from_json(parse(R"({"id":"o","name":"n"})")));
}

TEST(TokenExpiry, SumsAndSaturatesAtTheLargestTime) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t now;
    std::optional<std::uint64_t> lifetime;
    std::optional<std::int64_t> expiry;
  } cases[] = {
      {1'767'225'600, 3600, 1'767'229'200},
      {1'767'225'600, 0, 1'767'225'600},
      {1'767'225'600, std::nullopt, std::nullopt},
      // A lifetime past the signed range, or a sum past it, ends at the largest time instead of wrapping.
      {1'767'225'600, std::numeric_limits<std::uint64_t>::max(), kMax},
      {1'767'225'600, static_cast<std::uint64_t>(kMax) - 10, kMax},
      {-100, static_cast<std::uint64_t>(kMax), kMax - 100},
  };
  for (const auto& c : cases) EXPECT_EQ(models::auth::expiry_after(c.now, c.lifetime), c.expiry) << c.now;
}

TEST(RemoteUserDisplayName, Table) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt name, first, last;
    const char* want;
  };
  const Case cases[] = {
      {"   ", "  Ada ", "Lovelace", "Ada Lovelace"},  {std::nullopt, std::nullopt, "Lovelace", "Lovelace"},
      {" Countess ", "Ada", "Lovelace", "Countess"},  {std::nullopt, " ", "", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""}, {"", "Ada", std::nullopt, "Ada"},
  };
  for (const auto& c : cases) {
    models::auth::RemoteUser u;
    u.name = c.name;
    u.first_name = c.first;
    u.last_name = c.last;
    u.email = "never@used";
    EXPECT_EQ(u.display_name(), c.want);
  }
}

}  // namespace
}  // namespace kelvaro::api
