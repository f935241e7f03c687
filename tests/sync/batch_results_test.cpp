#include "sync/batch_results.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "../timer/tz_guard.hpp"
#include "peer_server_suite.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "shell_fakes.hpp"
#include "sync_fixture.hpp"
#include "test_clock.hpp"

namespace kelvaro::sync {
namespace {

using api::ApiError;
using nlohmann::json;
using test::SlotSpec;
using test::SlotState;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace demo = kelvaro::test::demo;

constexpr std::string_view kPath = "/api/v1/desktop/time-entries/sync-v2";

class BatchResults : public kelvaro::test::PeerServerSuite {
 protected:
  void SetUp() override {
    PeerServerSuite::SetUp();
    token_ = server_->demo_tokens().first;
    server_->clear_requests();
  }

  // `n` back-to-back WORK slots, each with one usage row; the first starts `first` ten-minute steps after 09:00.
  std::vector<std::int64_t> slots(int n, const SlotSpec& base = {}, int first = 0) {
    std::vector<std::int64_t> ids;
    for (int i = first; i < first + n; ++i) {
      SlotSpec s = base;
      // Known before the first build, so the server's reply forms can name them.
      if (!s.client_id) s.client_id = uuid::new_v4();
      const auto start = *timefmt::parse_rfc3339("2026-01-05T09:00:00Z") + std::chrono::minutes(10 * i);
      s.started_at = timefmt::rfc3339_z(start);
      s.ended_at = timefmt::rfc3339_z(start + std::chrono::minutes(10));
      ids.push_back(store_.slot(s));
      usage_.push_back(
          store_.usage(ids.back(), {.started_at = timefmt::rfc3339_full(start + std::chrono::seconds(5))}));
    }
    return ids;
  }

  SyncBatch build() {
    auto batch = build_entries(test::kProfile, 300, store_.pool(), &clock_);
    EXPECT_TRUE(batch) << batch.error().message;
    return batch ? std::move(*batch) : SyncBatch{};
  }

  ApiResult<api::sync::SyncTimeEntriesResponse> post(const SyncBatch& batch) {
    return net_.sync_time_entries(client_, token_, context_, batch.entries);
  }

  // Builds, posts and applies one batch that the server answers.
  std::vector<AcceptedSlot> round() {
    const auto batch = build();
    auto answer = post(batch);
    EXPECT_TRUE(answer) << answer.error().to_string();
    named_none_ = false;
    return answer ? apply_sync_response(batch, *answer, store_.pool(), &named_none_) : std::vector<AcceptedSlot>{};
  }

  void forms(const json& value) { server_->control("PUT", "/__control/sync-reply-forms", value.dump()); }

  // The failure handling of a batch the server refused as a whole.
  bool fail_batch(const SyncBatch& batch, std::uint32_t consecutive = 0) {
    auto answer = post(batch);
    EXPECT_FALSE(answer) << "the request was expected to fail";
    if (answer) return false;
    const BatchFailureContext ctx{net_, client_, token_, context_, consecutive, store_.pool(), outlets(), follow_ups()};
    return handle_batch_failure(answer.error(), batch, ctx);
  }

  SyncOutlets outlets() { return {&events_, reporter_}; }
  BatchFollowUps follow_ups() {
    return {[this](std::int64_t slot, const std::string& remote) { uploads_.emplace_back(slot, remote); },
            [this](std::uint32_t accepted) { maintenance_.push_back(accepted); },
            [this](std::int64_t slot) { deferred_.insert(slot); }};
  }

  // The server's id of the entry it holds under this client id ("" when it holds none).
  std::string remote_for(const std::string& client_id) const {
    std::string found;
    const json state = server_->state();
    for (const auto& e : state.at("timeEntries")) {
      if (e.value("clientId", "") == client_id) found = e.at("id").get<std::string>();
    }
    return found;
  }
  std::string client_id(std::int64_t slot) const { return store_.state(slot).client_id.value_or(""); }
  std::int64_t usage_synced(std::size_t i) const { return std::get<2>(store_.usage_row(usage_[i])); }

  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  kelvaro::test::TzGuard tz_{"XXX-1"};
  test::Store store_;
  TestClock clock_{*timefmt::parse_rfc3339("2026-01-06T00:00:00Z")};
  api::ApiClient client_ = api::make_client(*api::ApiRoot::loopback(server_->port()), std::chrono::seconds(30));
  RealSyncNet net_{*api::ApiRoot::loopback(server_->port())};
  api::sync::SyncClientContext context_{.device_id = "dev-1"};
  std::string token_;
  kelvaro::test::FakeEventSink events_;
  std::shared_ptr<test::RecordingReporter> reporter_ = std::make_shared<test::RecordingReporter>();
  std::vector<AcceptedSlot> uploads_;
  std::vector<std::uint32_t> maintenance_;
  std::set<std::int64_t> deferred_;
  bool named_none_ = false;
  std::vector<std::int64_t> usage_;
  log::Capture capture_;
};

TEST_F(BatchResults, MatchingModesAcceptEverySlotWithItsOwnServerId) {
  struct Case {
    const char* name;
    json forms;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"client ids, answered in reverse order", {{"reverse", true}}, std::nullopt},
      {"start times with a fraction and Z",
       {{"omit", {"clientId"}}, {"startedAtForm", "utc-fraction"}, {"reverse", true}},
       "[sync] server did not return clientId — matching by startedAt"},
      {"start times in UTC with Z",
       {{"omit", {"clientId"}}, {"startedAtForm", "utc-z"}},
       "[sync] server did not return clientId — matching by startedAt"},
      {"start times as sent, with the offset",
       {{"omit", {"clientId"}}},
       "[sync] server did not return clientId — matching by startedAt"},
      {"position, each result confirming its slot's duration",
       {{"omit", {"clientId", "startedAt"}}, {"durations", true}},
       "[sync] server returned neither clientId nor startedAt — index-based matching"},
      {"the alias keys id and synced", {{"aliases", true}, {"reverse", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    token_ = server_->demo_tokens().first;
    store_.exec("DELETE FROM time_slots");
    usage_.clear();
    capture_.clear();
    forms(c.forms);
    const auto ids = slots(3);

    const auto accepted = round();

    std::vector<AcceptedSlot> expected;
    for (const auto id : ids) expected.emplace_back(id, remote_for(client_id(id)));
    EXPECT_EQ(accepted, expected);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const SlotState s = store_.state(ids[i]);
      EXPECT_EQ(s.synced, 1);
      EXPECT_EQ(s.remote_id, expected[i].second);
      EXPECT_FALSE(expected[i].second.empty());
      EXPECT_EQ(usage_synced(i), 1);
    }
    if (c.warning) {
      EXPECT_THAT(lines(log::Level::Warn), Contains(*c.warning));
    } else {
      EXPECT_THAT(lines(log::Level::Warn), IsEmpty());
    }
  }
}

// An answer that names none of the slots would bring the same batch back every cycle, ahead of every later slot:
// each slot is charged an attempt and the cycle counts as failed (for the back-off).
TEST_F(BatchResults, AnswersThatMatchNoSlotChargeAnAttempt) {
  forms({{"emptyEntries", true}});
  const auto ids = slots(2);
  EXPECT_THAT(round(), IsEmpty());
  EXPECT_TRUE(named_none_);
  std::vector<std::string> expected;
  for (const auto id : ids) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).sync_attempts, 1);
    expected.push_back("[sync] no result for slot " + std::to_string(id) + " (client_id=" + client_id(id) +
                       ") — skipping without penalty");
  }
  EXPECT_EQ(lines(log::Level::Warn), expected);
  EXPECT_EQ(usage_synced(0), 0);

  store_.exec("DELETE FROM time_slots");
  usage_.clear();

  // Position alone (results under keys the client does not know read the same), in another order than sent:
  // nothing confirms the pairs, so none is made.
  server_->reset();
  token_ = server_->demo_tokens().first;
  forms({{"omit", {"clientId", "startedAt"}}, {"reverse", true}});
  const auto reordered = slots(3);
  EXPECT_THAT(round(), IsEmpty());
  EXPECT_TRUE(named_none_);
  for (const auto id : reordered) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).remote_id, std::nullopt);
    EXPECT_EQ(store_.state(id).sync_attempts, 1);
  }
  store_.exec("DELETE FROM time_slots");
  usage_.clear();
  const auto ids2 = slots(2);

  // Without keys and one result short, position is unsafe: every slot gets an attempt and none is accepted.
  server_->reset();
  token_ = server_->demo_tokens().first;
  forms({{"omit", {"clientId", "startedAt"}}, {"dropLast", 1}});
  const auto more = slots(1, {.project_id = std::string(demo::kProjectB)}, 5);
  capture_.clear();
  EXPECT_THAT(round(), IsEmpty());
  EXPECT_TRUE(named_none_);
  for (const auto id : {ids2[0], ids2[1], more[0]}) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).sync_attempts, 1);
  }
  EXPECT_THAT(lines(log::Level::Error),
              Contains("[sync] index-based fallback unsafe: server returned 2 entries for 3 slots (slot " +
                       std::to_string(ids2[0]) + ") — incrementing attempts, skipping"));
}

// A status word the client does not know is neither an upload nor a refusal: its slot is charged an attempt and the
// cycle counts as failed (for the back-off), while the rest of the answer is applied; a refusal that says why is
// still a refusal whatever its word.
TEST_F(BatchResults, AnUnknownStatusWordFailsTheCycle) {
  const auto ids = slots(3);
  forms({{"statusWords", {{client_id(ids[0]), "QUEUED"}, {client_id(ids[2]), "synced"}}}});
  const auto accepted = round();
  EXPECT_TRUE(named_none_);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].first, ids[1]);
  for (const auto id : {ids[0], ids[2]}) {
    EXPECT_EQ(store_.state(id).synced, 0) << id;
    EXPECT_EQ(store_.state(id).sync_attempts, 1) << id;
  }
  EXPECT_EQ(store_.state(ids[1]).synced, 1);

  // The next answer knows every word again: nothing fails.
  forms(json::object());
  EXPECT_EQ(round().size(), 2u);
  EXPECT_FALSE(named_none_);

  store_.exec("DELETE FROM time_slots");
  usage_.clear();
  const auto refused = slots(1, {}, 5);
  forms({{"statusWords", {{client_id(refused[0]), "DENIED"}}},
         {"refuse", json::array({json{{"clientId", client_id(refused[0])}, {"code", "NO_ACCESS"}}})}});
  EXPECT_THAT(round(), IsEmpty());
  EXPECT_FALSE(named_none_);
  EXPECT_EQ(store_.state(refused[0]).synced, 3);
}

TEST_F(BatchResults, ResultClasses) {
  struct Case {
    const char* name;
    SlotSpec slot;
    json rule;  // a refusal or accept-without-id rule for this slot's client id; null: the server's own answer
    SlotState expected;
  };
  const std::vector<Case> cases = {
      {"accepted", {}, nullptr, {.synced = 1}},
      {"no access", {}, {{"code", "NO_ACCESS"}}, {.synced = 3, .closed_reason = "SERVER_NO_ACCESS"}},
      {"invalid duration as a reason",
       {},
       {{"code", "INVALID_DURATION"}, {"via", "reason"}},
       {.synced = 3, .closed_reason = "SERVER_INVALID_DURATION"}},
      {"an unknown project, as the server itself answers",
       {.project_id = "00000000-0000-4000-8000-000000000000"},
       nullptr,
       {.synced = 3, .closed_reason = "SERVER_PROJECT_NOT_FOUND"}},
      {"invalid time range",
       {},
       {{"code", "INVALID_TIME_RANGE"}},
       {.synced = 3, .closed_reason = "SERVER_INVALID_TIME_RANGE"}},
      {"idempotency conflict",
       {},
       {{"code", "IDEMPOTENCY_CONFLICT"}},
       {.synced = 3, .closed_reason = "SERVER_IDEMPOTENCY_CONFLICT"}},
      {"tracking limit",
       {},
       {{"code", "TRACKING_LIMIT_REACHED"}},
       {.synced = 4, .closed_reason = "SERVER_TRACKING_LIMIT_REACHED"}},
      {"tracking not allowed as a reason",
       {},
       {{"code", "TRACKING_NOT_ALLOWED"}, {"via", "reason"}},
       {.synced = 4, .closed_reason = "SERVER_TRACKING_NOT_ALLOWED"}},
      {"an archived project, as the server itself answers",
       {.project_id = std::string(demo::kArchivedProject)},
       nullptr,
       {.sync_attempts = 1}},
      {"a code with more after it", {}, {{"code", "NO_ACCESS_FOR_NOW"}}, {.sync_attempts = 1}},
      {"accepted without a server id", {}, {{"acceptWithoutId", true}}, {.sync_attempts = 1}},
  };
  // One batch holds one slot of every case, so the classes are told apart within one answer.
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SlotSpec s = cases[i].slot;
    s.client_id = fmt::format("00000000-0000-4000-8000-{:012}", i + 1);
    ids.push_back(slots(1, s, static_cast<int>(i)).front());
  }
  json refuse = json::array();
  json without_id = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].rule.is_null()) continue;
    if (cases[i].rule.contains("acceptWithoutId")) {
      without_id.push_back(client_id(ids[i]));
      continue;
    }
    json r = cases[i].rule;
    r["clientId"] = client_id(ids[i]);
    refuse.push_back(r);
  }
  forms({{"refuse", refuse}, {"acceptWithoutId", without_id}});

  const auto accepted = round();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].first, ids[0]);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const SlotState s = store_.state(ids[i]);
    EXPECT_EQ(s.synced, cases[i].expected.synced);
    EXPECT_EQ(s.sync_attempts, cases[i].expected.sync_attempts);
    EXPECT_EQ(s.closed_reason, cases[i].expected.closed_reason);
    EXPECT_EQ(s.remote_id.has_value(), cases[i].expected.synced == 1);
    EXPECT_EQ(usage_synced(i), cases[i].expected.synced == 1 ? 1 : 0);
  }
  // A policy refusal inside an answer holds the slot without an event.
  EXPECT_THAT(events_.emitted(), IsEmpty());
  const auto warns = lines(log::Level::Warn);
  EXPECT_THAT(warns, Contains("[sync] server permanently rejected slot " + std::to_string(ids[1]) +
                              " (reason: NO_ACCESS) — skipping"));
  EXPECT_THAT(warns, Contains("[sync] a tracking policy refused slot " + std::to_string(ids[6]) +
                              " (reason: TRACKING_LIMIT_REACHED) — holding"));
  EXPECT_THAT(warns, Contains("[sync] server rejected slot " + std::to_string(ids[8]) +
                              " (reason: PROJECT_ARCHIVED) — incrementing attempts"));
  EXPECT_THAT(lines(log::Level::Error), Contains("[sync] slot " + std::to_string(ids[10]) +
                                                 " reported synced but with an empty remote id — keeping pending"));
}

TEST_F(BatchResults, ASlotSettledMeanwhileIsNotOverwritten) {
  const auto ids = slots(1);
  const auto batch = build();
  auto answer = post(batch);
  ASSERT_TRUE(answer);
  // Logout or recovery settled it while the request was out.
  store_.exec("UPDATE time_slots SET synced = 3 WHERE id = ?", ids[0]);
  EXPECT_THAT(apply_sync_response(batch, *answer, store_.pool()), IsEmpty());
  EXPECT_EQ(store_.state(ids[0]).synced, 3);
  EXPECT_EQ(store_.state(ids[0]).remote_id, std::nullopt);
  EXPECT_EQ(usage_synced(0), 0);
  EXPECT_THAT(lines(log::Level::Warn),
              ElementsAre("[sync] slot " + std::to_string(ids[0]) +
                          " parent update affected 0 rows (already synced/skipped) — not marking children"));
}

TEST_F(BatchResults, AReplyThatCannotBeReadOrNeverCameLeavesEverySlotWaiting) {
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"a status of the wrong kind", R"({"synced":1,"failed":0,"entries":[{"clientId":"x","status":1}]})"},
      {"both spellings of the server id", R"({"entries":[{"clientId":"x","id":"a","timeEntryId":"b"}]})"},
      {"no entries", R"({"synced":2})"},
      {"not JSON", "<html>gateway</html>"},
  };
  const auto ids = slots(2);
  for (const auto& [name, body] : replies) {
    SCOPED_TRACE(name);
    kelvaro::test::Fault f;
    f.action = "status";
    f.path = std::string(kPath);
    f.status = 200;
    f.body = body;
    server_->add_fault(f);
    EXPECT_TRUE(fail_batch(build()));
  }
  // A reply cut off halfway.
  kelvaro::test::Fault cut;
  cut.action = "cut_body";
  cut.path = std::string(kPath);
  cut.status = 200;
  cut.body = R"({"synced":2,"failed":0,"entries":[)";
  server_->add_fault(cut);
  EXPECT_TRUE(fail_batch(build()));
  // A connection reset before any answer.
  kelvaro::test::Fault reset;
  reset.action = "drop";
  reset.path = std::string(kPath);
  server_->add_fault(reset);
  EXPECT_TRUE(fail_batch(build()));
  // No answer within the client's time-out.
  kelvaro::test::Fault stall;
  stall.action = "stall";
  stall.path = std::string(kPath);
  server_->add_fault(stall);
  client_ = api::make_client(*api::ApiRoot::loopback(server_->port()), std::chrono::milliseconds(300));
  EXPECT_TRUE(fail_batch(build()));

  for (const auto id : ids) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).sync_attempts, 0);
    EXPECT_EQ(store_.state(id).remote_id, std::nullopt);
  }
  EXPECT_THAT(reporter_->messages(), IsEmpty());
  EXPECT_THAT(events_.emitted(), IsEmpty());
}

TEST_F(BatchResults, ExactlyOnceAcrossALostReply) {
  const auto ids = slots(3);
  // The server stores the batch, then the connection drops before the answer.
  kelvaro::test::Fault lost;
  lost.action = "lose_reply";
  lost.path = std::string(kPath);
  server_->add_fault(lost);
  EXPECT_TRUE(fail_batch(build()));
  ASSERT_EQ(server_->state().at("timeEntries").size(), 3u);
  for (const auto id : ids) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).sync_attempts, 0);
  }

  const auto accepted = round();

  const auto sent = server_->requests_to(kPath);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::vector<std::string>> client_ids;
  for (const auto& r : sent) {
    std::vector<std::string> list;
    const json body = json::parse(r.body);
    for (const auto& e : body.at("entries")) list.push_back(e.at("clientId").get<std::string>());
    client_ids.push_back(list);
  }
  EXPECT_EQ(client_ids[0], client_ids[1]);
  const auto held = server_->state().at("timeEntries");
  ASSERT_EQ(held.size(), 3u);
  ASSERT_EQ(accepted.size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(held[i].at("clientId"), client_ids[0][i]);
    EXPECT_EQ(accepted[i], AcceptedSlot(ids[i], held[i].at("id").get<std::string>()));
    EXPECT_EQ(store_.state(ids[i]).synced, 1);
    EXPECT_EQ(store_.state(ids[i]).remote_id, held[i].at("id").get<std::string>());
  }
  // Nothing is left to send.
  EXPECT_TRUE(build().empty());
}

TEST_F(BatchResults, SlotsStoredWithAnEmptyClientIdAreNotTakenForOneAnother) {
  // An empty id would make the server take the second slot for a repeat of the first, and its time would be lost.
  const auto ids = slots(2, {.client_id = ""});
  const auto accepted = round();
  ASSERT_EQ(server_->state().at("timeEntries").size(), 2u);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_NE(accepted[0].second, accepted[1].second);
  for (const auto id : ids) {
    EXPECT_TRUE(uuid::is_hyphenated(client_id(id)));
    EXPECT_EQ(store_.state(id).remote_id, remote_for(client_id(id)));
  }
  EXPECT_NE(client_id(ids[0]), client_id(ids[1]));
}

TEST_F(BatchResults, ConflictOfABatchIsRetriedOneByOne) {
  const auto ids = slots(4);
  kelvaro::test::Fault conflict;
  conflict.action = "status";
  conflict.path = std::string(kPath);
  conflict.status = 409;
  conflict.body = R"({"code":"DUPLICATE_ENTRY","message":"conflict","retryable":false})";
  server_->add_fault(conflict);
  // The first retry is answered without results, the second entry is refused inside its answer, the third fails as
  // a request, the fourth is accepted.
  kelvaro::test::Fault empty;
  empty.action = "status";
  empty.path = std::string(kPath);
  empty.status = 200;
  empty.body = R"({"synced":0,"failed":0,"entries":[]})";
  server_->add_fault(empty);
  forms({{"refuse", {{{"clientId", client_id(ids[1])}, {"code", "PROJECT_ARCHIVED"}}}},
         {"single", {{{"clientId", client_id(ids[2])}, {"status", 423}, {"code", "PERIOD_LOCKED"}}}}});

  EXPECT_FALSE(fail_batch(build()));

  EXPECT_EQ(server_->requests_to(kPath).size(), 5u);
  const std::string remote = remote_for(client_id(ids[3]));
  for (const auto i : {0, 2}) {
    EXPECT_EQ(store_.state(ids[i]).synced, 0);
    EXPECT_EQ(store_.state(ids[i]).sync_attempts, 0);
  }
  EXPECT_EQ(store_.state(ids[1]).synced, 0);
  EXPECT_EQ(store_.state(ids[1]).sync_attempts, 1);
  EXPECT_EQ(store_.state(ids[3]).synced, 1);
  EXPECT_EQ(store_.state(ids[3]).remote_id, remote);
  EXPECT_EQ(usage_synced(3), 1);
  EXPECT_EQ(usage_synced(1), 0);
  EXPECT_EQ(uploads_, (std::vector<AcceptedSlot>{{ids[3], remote}}));
  EXPECT_EQ(maintenance_, std::vector<std::uint32_t>{1});
  EXPECT_THAT(lines(log::Level::Warn), Contains("[sync] individual retry for slot " + std::to_string(ids[0]) +
                                                " got empty response — no penalty"));
  EXPECT_EQ(events_.names(), std::vector<std::string>{"period-locked"});
  EXPECT_THAT(lines(log::Level::Warn), Contains("[sync] batch failed with 409 — trying individual entries"));
  EXPECT_THAT(lines(log::Level::Info), Contains("[sync] individual sync result: 2 succeeded, 3 failed"));
  ASSERT_EQ(reporter_->stages(), std::vector<std::string>{"individual_retry_partial_failure"});
  EXPECT_EQ(reporter_->messages()[0].scope.tags.at("sync.individual_success"), "2");
  EXPECT_EQ(reporter_->messages()[0].scope.tags.at("sync.individual_failures"), "3");
  EXPECT_EQ(reporter_->messages()[0].scope.tags.at("sync.batch_size"), "4");
}

// One slot in a locked period makes the server refuse the whole request: the other slots go up one by one at once,
// and the locked one is set aside so that it no longer heads every batch.
TEST_F(BatchResults, ALockedPeriodHoldsBackOnlyItsOwnSlot) {
  for (const int status : {423, 403}) {
    SCOPED_TRACE(status);
    server_->reset();
    token_ = server_->demo_tokens().first;
    store_.exec("DELETE FROM time_slots");
    usage_.clear();
    deferred_.clear();
    const auto ids = slots(3);
    kelvaro::test::Fault locked;
    locked.action = "status";
    locked.path = std::string(kPath);
    locked.status = status;
    locked.body = R"({"code":"PERIOD_LOCKED","message":"locked","retryable":false})";
    server_->add_fault(locked);
    forms({{"single", {{{"clientId", client_id(ids[0])}, {"status", status}, {"code", "PERIOD_LOCKED"}}}}});

    EXPECT_FALSE(fail_batch(build()));

    EXPECT_EQ(store_.state(ids[0]).synced, 0);
    EXPECT_EQ(store_.state(ids[0]).sync_attempts, 0);
    EXPECT_EQ(store_.state(ids[1]).synced, 1);
    EXPECT_EQ(store_.state(ids[2]).synced, 1);
    EXPECT_EQ(deferred_, std::set<std::int64_t>{ids[0]});
    // Set aside, it takes no place in the next batch.
    auto next = build_entries(test::kProfile, 300, store_.pool(), &clock_, deferred_);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->empty());
  }
}

TEST_F(BatchResults, RefusedAnswersOfTheRetriesStillCountAsSucceeded) {
  const auto ids = slots(3);
  kelvaro::test::Fault conflict;
  conflict.action = "status";
  conflict.path = std::string(kPath);
  conflict.status = 409;
  server_->add_fault(conflict);
  json refuse = json::array();
  for (const auto id : ids) refuse.push_back({{"clientId", client_id(id)}, {"code", "TRACKING_LIMIT_REACHED"}});
  forms({{"refuse", refuse}});

  EXPECT_FALSE(fail_batch(build()));

  EXPECT_THAT(lines(log::Level::Info), Contains("[sync] individual sync result: 3 succeeded, 3 failed"));
  // A policy code inside a retry's answer only costs an attempt.
  for (const auto id : ids) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).sync_attempts, 1);
  }
  EXPECT_EQ(maintenance_, std::vector<std::uint32_t>{0});
  EXPECT_THAT(events_.emitted(), IsEmpty());
}

TEST_F(BatchResults, RequestFailuresOfTheRetries) {
  struct Case {
    const char* name;
    int status;
    const char* code;
    SlotState expected;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"conflict", 409, "DUPLICATE_ENTRY", {.synced = 3, .closed_reason = "SERVER_CONFLICT"}, {}},
      {"tracking not allowed",
       403,
       "TRACKING_NOT_ALLOWED",
       {.synced = 4, .closed_reason = "SERVER_TRACKING_NOT_ALLOWED"},
       {"tracking-policy-refused"}},
      {"no access", 403, "NO_ACCESS", {.synced = 3, .closed_reason = "SERVER_NO_ACCESS"}, {"project-access-revoked"}},
      {"unprocessable", 422, "VALIDATION_ERROR", {.synced = 3, .closed_reason = "SERVER_UNPROCESSABLE"}, {}},
      {"bad data", 400, "VALIDATION_ERROR", {.sync_attempts = 1}, {}},
      {"server fault", 503, "UNAVAILABLE", {}, {}},
  };
  json single = json::array();
  const auto ids = slots(static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    single.push_back({{"clientId", client_id(ids[i])}, {"status", cases[i].status}, {"code", cases[i].code}});
  }
  forms({{"single", single}});
  kelvaro::test::Fault bad;
  bad.action = "status";
  bad.path = std::string(kPath);
  bad.status = 400;
  bad.body = R"({"code":"VALIDATION_ERROR","message":"bad","retryable":false})";
  server_->add_fault(bad);

  EXPECT_TRUE(fail_batch(build()));

  std::vector<std::string> events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const SlotState s = store_.state(ids[i]);
    EXPECT_EQ(s.synced, cases[i].expected.synced);
    EXPECT_EQ(s.sync_attempts, cases[i].expected.sync_attempts);
    EXPECT_EQ(s.closed_reason, cases[i].expected.closed_reason);
    for (const auto& e : cases[i].events) events.push_back(e);
  }
  EXPECT_EQ(events_.names(), events);
  ASSERT_EQ(events_.count("tracking-policy-refused"), 1u);
  EXPECT_EQ(events_.named("tracking-policy-refused")[0].text(), R"({"reason":"SERVER_TRACKING_NOT_ALLOWED"})");
  EXPECT_THAT(lines(log::Level::Warn), Contains("[sync] batch failed with 400 — trying individual entries"));
  ASSERT_EQ(reporter_->stages(), std::vector<std::string>{"individual_retry_total_failure"});
  EXPECT_EQ(reporter_->messages()[0].level, crash::Level::Error);
  EXPECT_EQ(maintenance_, std::vector<std::uint32_t>{0});
}

// Every Stop and every rollover sends a batch of one: a refusal of that request must not cost the slot or its
// screenshot unless the refusal is for good.
TEST_F(BatchResults, FailuresOfAOneEntryBatch) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::uint32_t consecutive;
    SlotState expected;
    std::vector<std::string> events;
    std::vector<std::string> stages;
    std::int64_t attempts_before = 0;
    bool screenshot_kept = true;
    bool deferred = false;
  };
  const auto err = [](std::string code) {
    return R"({"code":")" + code + R"(","message":"refused","retryable":false})";
  };
  const std::vector<Case> cases = {
      {"locked period", 423, err("PERIOD_LOCKED"), 0, {}, {"period-locked"}, {}, 0, true, true},
      {"locked period as a conflict", 409, err("PERIOD_LOCKED"), 0, {}, {"period-locked"}, {}, 0, true, true},
      {"tracking limit",
       422,
       err("TRACKING_LIMIT_REACHED"),
       0,
       {.synced = 4, .closed_reason = "SERVER_TRACKING_LIMIT_REACHED"},
       {"tracking-policy-refused"},
       {}},
      {"project gone",
       404,
       err("PROJECT_NOT_FOUND"),
       0,
       {.synced = 3, .closed_reason = "SERVER_PROJECT_NOT_FOUND"},
       {"project-access-revoked"},
       {"single_entry_permanent_rejection"},
       0,
       false},
      {"unprocessable", 422, "", 0, {.sync_attempts = 1}, {}, {}},
      {"unprocessable at the last attempt",
       422,
       "",
       0,
       {.synced = 3, .sync_attempts = 20, .closed_reason = "SERVER_UNPROCESSABLE"},
       {},
       {"single_entry_permanent_rejection"},
       19,
       false},
      {"bad data", 400, err("VALIDATION_ERROR"), 0, {.sync_attempts = 1}, {}, {"single_entry_bad_request"}},
      {"conflict", 409, err("DUPLICATE_ENTRY"), 0, {.sync_attempts = 1}, {}, {}},
      // Posted before: the server holds the slot, so its screenshot stays.
      {"conflict at the last attempt",
       409,
       err("DUPLICATE_ENTRY"),
       0,
       {.synced = 3, .sync_attempts = 20, .closed_reason = "SERVER_CONFLICT"},
       {},
       {"single_entry_409_conflict"},
       19},
      {"policy code under a conflict", 409, err("TRACKING_LIMIT_REACHED"), 0, {.sync_attempts = 1}, {}, {}},
      {"server fault, fourth failure in a row", 503, "", 4, {}, {}, {}},
      {"server fault, fifth failure in a row", 503, "", 5, {}, {}, {"transient_server_error"}},
      {"session refused, fifth failure in a row", 401, err("UNAUTHORIZED"), 5, {}, {}, {"unauthorized_after_refresh"}},
      {"session refused", 401, err("UNAUTHORIZED"), 4, {}, {}, {}},
      {"not found", 404, "", 9, {}, {}, {}},
      {"forbidden", 403, err("FORBIDDEN"), 0, {}, {}, {"request_rejected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec("DELETE FROM time_slots");
    usage_.clear();
    events_.clear();
    reporter_ = std::make_shared<test::RecordingReporter>();
    deferred_.clear();
    const auto id = slots(1, {.sync_attempts = c.attempts_before}).front();
    const auto shot_path = store_.dir() / "shot.jpg";
    std::ofstream(shot_path) << "jpeg";
    const auto shot = store_.screenshot(id, shot_path.string());
    kelvaro::test::Fault f;
    f.action = "status";
    f.path = std::string(kPath);
    f.status = c.status;
    f.body = c.body;
    server_->add_fault(f);

    EXPECT_TRUE(fail_batch(build(), c.consecutive));

    const SlotState s = store_.state(id);
    EXPECT_EQ(s.synced, c.expected.synced);
    EXPECT_EQ(s.sync_attempts, c.expected.sync_attempts);
    EXPECT_EQ(s.closed_reason, c.expected.closed_reason);
    EXPECT_EQ(events_.names(), c.events);
    EXPECT_EQ(reporter_->stages(), c.stages);
    EXPECT_EQ(store_.screenshot_synced(shot) == 0 && std::filesystem::exists(shot_path), c.screenshot_kept);
    EXPECT_EQ(deferred_.contains(id), c.deferred);
    for (const auto& m : reporter_->messages()) {
      EXPECT_EQ(m.scope.tags.at("sync.batch_size"), "1");
      EXPECT_EQ(m.scope.tags.at("sync.individual_success"), "0");
      EXPECT_EQ(m.scope.tags.at("sync.individual_failures"), "1");
    }
    // No one-by-one retry and no maintenance for a batch of one.
    EXPECT_EQ(server_->requests_to(kPath).size(), 1u);
    server_->clear_requests();
    EXPECT_THAT(maintenance_, IsEmpty());
  }
}

}  // namespace
}  // namespace kelvaro::sync
