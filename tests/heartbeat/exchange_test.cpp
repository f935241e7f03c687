// The heartbeat call's records and its replies as the loopback server gives them: body bytes, timestamp forms, reply
// decoding and the refusals' error forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/heartbeat.hpp"
#include "peer_server_suite.hpp"
#include "platform/base/log.hpp"
#include "signed_in_store.hpp"

namespace kelvaro::api::heartbeat {
namespace {

using std::chrono::nanoseconds;
using test::Fault;

TEST(HeartbeatPayload, BodyBytesKeepTheKeyOrderAndLeaveOutOnlyActivityAndApplication) {
  struct Case {
    HeartbeatPayload payload;
    std::string body;
  };
  HeartbeatPayload full;
  full.is_timer_running = true;
  full.project_id = "p-1";
  full.timestamp = "2026-01-01T00:00:00+00:00";
  full.activity_percent = 66;
  full.active_app = "Firefox \"ESR\"";
  HeartbeatPayload idle;
  idle.timestamp = "2026-01-01T00:00:00+00:00";
  HeartbeatPayload app_only = full;
  app_only.activity_percent.reset();
  const std::vector<Case> cases = {
      {full, R"({"isTimerRunning":true,"projectId":"p-1","timestamp":"2026-01-01T00:00:00+00:00","activityPercent":66,)"
             R"("activeApp":"Firefox \"ESR\"","clientVersion":"1.0.33","os":"linux"})"},
      {idle,
       R"({"isTimerRunning":false,"projectId":null,"timestamp":"2026-01-01T00:00:00+00:00","clientVersion":"1.0.33",)"
       R"("os":"linux"})"},
      {app_only, R"({"isTimerRunning":true,"projectId":"p-1","timestamp":"2026-01-01T00:00:00+00:00",)"
                 R"("activeApp":"Firefox \"ESR\"","clientVersion":"1.0.33","os":"linux"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.payload), c.body);
}

TEST(MemberPresence, WrittenWithAllNineKeysInOrderAndAbsentValuesAsNull) {
  MemberPresence m;
  m.user_id = "u-1";
  m.name = "Ana";
  m.is_timer_running = true;
  m.last_seen_at = "2026-01-01T00:00:00Z";
  m.activity_percent = 7;
  EXPECT_EQ(json::dump(m.to_json()),
            R"({"userId":"u-1","name":"Ana","avatar":null,"isTimerRunning":true,"projectId":null,)"
            R"("projectName":null,"lastSeenAt":"2026-01-01T00:00:00Z","activityPercent":7,"activeApp":null})");
}

class HeartbeatExchange : public test::PeerServerSuite {
 protected:
  void SetUp() override {
    PeerServerSuite::SetUp();
    store.emplace(*ApiRoot::loopback(server_->port()));
    user = store->sign_in();
    server_->clear_requests();
  }
  ApiResult<HeartbeatResponse> send() const {
    HeartbeatPayload p;
    p.timestamp = "2026-01-01T00:00:00+00:00";
    return send_heartbeat(make_client(store->root, std::chrono::seconds(10)), user.access_token, p);
  }
  void answer(int status, std::string body) const {
    Fault f;
    f.action = "status";
    f.path = "/api/v1/users/heartbeat";
    f.status = status;
    f.body = std::move(body);
    server_->add_fault(f);
  }

  std::optional<test::SignedInStore> store;
  db::User user;
};

TEST_F(HeartbeatExchange, RequestCarriesTheBearerTheDefaultHeaderAndTheJsonBody) {
  ASSERT_TRUE(send());
  const auto reqs = server_->requests_to("/api/v1/users/heartbeat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + user.access_token);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-client-type"), "DESKTOP");
  EXPECT_EQ(reqs[0].body, R"({"isTimerRunning":false,"projectId":null,"timestamp":"2026-01-01T00:00:00+00:00",)"
                          R"("clientVersion":"1.0.33","os":"linux"})");
}

TEST_F(HeartbeatExchange, SuccessRepliesGiveTheListOrNoMembersWhenTheyCannotBeRead) {
  const std::string member = R"({"lastSeenAt":"t","extra":{"x":1},"name":"Ana","userId":"u-1","avatar":null,)"
                             R"("isTimerRunning":false,"activityPercent":12})";
  struct Case {
    std::string body;
    std::size_t members;
  };
  const std::vector<Case> cases = {
      {R"({"presence":[)" + member + "]}", 1},
      {"{}", 0},
      {R"({"presence":[]})", 0},
      {R"({"presence":[)" + member + R"(,{"userId":"u-2","name":"B","isTimerRunning":true}]})", 0},  // no lastSeenAt
      {R"({"presence":[{"userId":"u","name":"n","isTimerRunning":true,"lastSeenAt":"t","activityPercent":-1}]})", 0},
      {R"({"presence":[{"userId":"u","name":"n","isTimerRunning":true,"lastSeenAt":"t","activityPercent":1.5}]})", 0},
      {R"({"presence":[{"userId":7,"name":"n","isTimerRunning":true,"lastSeenAt":"t"}]})", 0},
      {R"({"presence":[],"presence":[)" + member + "]}", 0},
      {"not json", 0},
      {"", 0},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    answer(200, c.body);
    auto r = send();
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->presence.size(), c.members) << c.body;
  }
  EXPECT_TRUE(capture.records().empty());
  answer(200, R"({"presence":[)" + member + "]}");
  const auto read = send();
  ASSERT_TRUE(read);
  MemberPresence want;
  want.user_id = "u-1";
  want.name = "Ana";
  want.last_seen_at = "t";
  want.activity_percent = 12;
  EXPECT_EQ(read->presence.at(0), want);
}

TEST_F(HeartbeatExchange, RefusalsAreLoggedAndKeepTheirCodeAndStatus) {
  struct Case {
    int status;
    std::string body;
    ApiError error;
  };
  const std::vector<Case> cases = {
      {400, R"({"code":"VALIDATION_ERROR","message":"Project not found","retryable":false})",
       ApiError::server("PROJECT_NOT_FOUND", 400)},
      {400, "upstream says: Project not found.", ApiError::server("PROJECT_NOT_FOUND", 400)},
      {400, R"({"code":"PROJECT_NOT_FOUND","message":"gone"})", ApiError::server("PROJECT_NOT_FOUND", 400)},
      {400, R"({"code":"BAD","message":"project not found"})", ApiError::server("BAD", 400)},
      {400, "project not found", ApiError::status_only(400)},
      {404, "Project not found", ApiError::status_only(404)},
      {401, R"({"code":"TOKEN_EXPIRED","message":"expired"})", ApiError::server("TOKEN_EXPIRED", 401)},
      {401, "", ApiError::status_only(401)},
      {503, R"({"error":{"code":"MAINTENANCE"}})", ApiError::server("MAINTENANCE", 503)},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    answer(c.status, c.body);
    auto r = send();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.body;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, "[heartbeat] server error: " + c.body);
  }
}

TEST_F(HeartbeatExchange, NoAnswerIsATransportError) {
  Fault f;
  f.action = "drop";
  f.path = "/api/v1/users/heartbeat";
  server_->add_fault(f);
  log::Capture capture;
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Other);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("error sending request for url"));
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace kelvaro::api::heartbeat
