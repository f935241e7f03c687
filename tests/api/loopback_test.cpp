// The API client against the loopback server: request bytes as the server received them, replies read back,
// refusals mapped.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printers.hpp"

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/sync.hpp"
#include "network/refresh.hpp"
#include "network/snapshot.hpp"
#include "peer_server_suite.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "test_support.hpp"

namespace kelvaro::api {
namespace {

using test::Fault;
using test::PeerServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace demo = test::demo;

Fault fault(std::string action, std::string path, int status = 500, std::string body = {}) {
  Fault f;
  f.action = std::move(action);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  return f;
}

class ApiLoopback : public test::PeerServerSuite {
 protected:
  void SetUp() override {
    test::PeerServerSuite::SetUp();
    std::tie(access_, refresh_) = server_->demo_tokens();
    server_->clear_requests();
  }

  ApiRoot root() const { return *ApiRoot::loopback(server_->port()); }
  ApiClient client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return make_client(root(), timeout);
  }
  std::string path(std::string_view p) const { return "/api/v1" + std::string(p); }

  // Every request carried the desktop header; none carried a bearer unless `bearer` says so.
  void expect_common_headers(const test::RecordedRequest& r, bool bearer) const {
    EXPECT_EQ(r.header("x-client-type"), "DESKTOP") << r.path;
    if (bearer) {
      EXPECT_EQ(r.header("authorization"), "Bearer " + access_) << r.path;
    } else {
      EXPECT_FALSE(r.header("authorization")) << r.path;
    }
  }

  // No record written during the test mentions a token or the password.
  void expect_no_secrets(const log::Capture& capture) const {
    for (const auto& rec : capture.records()) {
      EXPECT_THAT(rec.message, ::testing::Not(HasSubstr(access_)));
      EXPECT_THAT(rec.message, ::testing::Not(HasSubstr(refresh_)));
      EXPECT_THAT(rec.message, ::testing::Not(HasSubstr(std::string(demo::kPassword))));
    }
  }

  std::string access_;
  std::string refresh_;
};

// --- Authentication and account ------------------------------------------------------------------------------------

TEST_F(ApiLoopback, LoginSendsEmailThenPasswordAndReadsTheReply) {
  log::Capture capture;
  auto r = auth::login(root(), demo::kEmail, demo::kPassword);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->user.id, demo::kUserId);
  EXPECT_EQ(r->user.role, "MEMBER");
  EXPECT_EQ(r->user.display_name(), "Demo User");
  EXPECT_EQ(r->expires_in, 3600u);
  EXPECT_THAT(r->access_token, StartsWith("at_"));

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, path("/auth/login"));
  EXPECT_EQ(reqs[0].body, R"({"email":"demo@kelvaro.test","password":"demo-password"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  expect_common_headers(reqs[0], false);
  expect_no_secrets(capture);
}

TEST_F(ApiLoopback, LoginRefusalCarriesTheServersMessage) {
  auto wrong = auth::login(root(), demo::kEmail, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Login failed: 401 Unauthorized: Invalid email or password");

  const std::string long_text(300, 'x');
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"code":"ACCOUNT_DISABLED","message":"Your account has been disabled"})",
       "Login failed: 403 Forbidden: Your account has been disabled"},
      {429, R"({"error":{"code":"RATE_LIMITED","message":"Too many attempts"}})",
       "Login failed: 429 Too Many Requests: Too many attempts"},
      // A body with no message, or none that reads as JSON, leaves the status alone.
      {503, "", "Login failed: 503 Service Unavailable"},
      {500, "<html>oops</html>", "Login failed: 500 Internal Server Error"},
      {500, R"({"code":"X","message":"   "})", "Login failed: 500 Internal Server Error"},
      {500, R"({"message":42})", "Login failed: 500 Internal Server Error"},
      // One line, bounded: control characters and runs of spaces are one space, at most 200 bytes.
      {503, R"({"message":"Down for\n\tmaintenance  until 22:00\u0007"})",
       "Login failed: 503 Service Unavailable: Down for maintenance until 22:00"},
      {400, R"({"message":")" + long_text + R"("})", "Login failed: 400 Bad Request: " + long_text.substr(0, 200)},
  };
  for (const auto& c : cases) {
    server_->add_fault(fault("status", path("/auth/login"), c.status, c.body));
    auto refused = auth::login(root(), demo::kEmail, demo::kPassword);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error().message, c.want) << c.body;
  }

  server_->add_fault(fault("status", path("/auth/login"), 200, R"({"access_token":"a","refresh_token":"r"})"));
  auto undecodable = auth::login(root(), demo::kEmail, demo::kPassword);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message, "error decoding response body: missing field `user`");
}

TEST(LoginRefusalMessage, TheCutKeepsWholeCharactersAndAnOversizedBodyIsNotRead) {
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";  // 300 bytes of two-byte characters
  EXPECT_EQ(auth::refusal_message(R"({"message":")" + accents + R"("})"), accents.substr(0, 200));
  EXPECT_EQ(auth::refusal_message(R"({"message":"a)" + std::string(70 * 1024, ' ') + R"("})"), "");
}

TEST_F(ApiLoopback, RefreshRotatesTheTokenPair) {
  auto r = auth::refresh_token(root(), refresh_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(r->access_token, access_);
  EXPECT_NE(r->refresh_token, refresh_);
  EXPECT_EQ(r->refresh_token_expires_in, 30u * 86400u);
  const auto reqs = server_->requests_to(path("/auth/refresh"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"refreshToken":")" + refresh_ + R"("})");
  expect_common_headers(reqs[0], false);

  // The old refresh token is spent: the server's code comes back with the status.
  auto again = auth::refresh_token(root(), refresh_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ApiError::server("INVALID_REFRESH_TOKEN", 401));

  server_->expire_tokens("refresh");
  EXPECT_EQ(auth::refresh_token(root(), r->refresh_token).error(), ApiError::server("REFRESH_TOKEN_EXPIRED", 401));

  for (const char* body : {"", "<html>401</html>"}) {
    server_->add_fault(fault("status", path("/auth/refresh"), 401, body));
    EXPECT_EQ(auth::refresh_token(root(), "x").error(), ApiError::status_only(401)) << body;
  }
  server_->add_fault(fault("status", path("/auth/refresh"), 200, R"({"access_token":"a"})"));
  const auto bad = auth::refresh_token(root(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError::other("error decoding response body: missing field `refresh_token`"));
}

TEST_F(ApiLoopback, ProfileFetch) {
  auto me = auth::fetch_user_profile(root(), access_, demo::kUserId);
  ASSERT_TRUE(me) << me.error().to_string();
  EXPECT_EQ(me->email, demo::kEmail);
  EXPECT_EQ(me->first_name, "Demo");
  EXPECT_FALSE(me->avatar);  // null on the wire
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, path("/users/") + std::string(demo::kUserId));
  expect_common_headers(reqs[0], true);

  // An id with a slash stays one path segment.
  server_->clear_requests();
  EXPECT_EQ(auth::fetch_user_profile(root(), access_, "../organizations").error(),
            ApiError::server("USER_NOT_FOUND", 404));
  EXPECT_EQ(server_->requests().at(0).url, path("/users/%2E%2E%2Forganizations"));

  server_->expire_tokens("access");
  EXPECT_EQ(auth::fetch_user_profile(root(), access_, demo::kUserId).error(), ApiError::server("TOKEN_EXPIRED", 401));
}

TEST_F(ApiLoopback, OrganizationsList) {
  auto orgs = auth::fetch_organizations(root(), access_);
  ASSERT_TRUE(orgs) << orgs.error().message;
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ(orgs->at(0).id, demo::kOrgId);
  EXPECT_EQ(orgs->at(0).name, "Demo Organisation");
  expect_common_headers(server_->requests().at(0), true);

  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {503, R"({"code":"DOWN"})", "Failed to fetch organizations: 503 Service Unavailable"},
      {403, "", "Failed to fetch organizations: 403 Forbidden"},
      {200, R"({"id":"o","name":"n"})", "error decoding response body: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    server_->add_fault(fault("status", path("/organizations"), c.status, c.body));
    auto r = auth::fetch_organizations(root(), access_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  server_->add_fault(fault("status", path("/organizations"), 200, "[]"));
  EXPECT_TRUE(auth::fetch_organizations(root(), access_)->empty());
}

TEST_F(ApiLoopback, MemberMeAndProjects) {
  auto me = auth::fetch_member_me(root(), access_, demo::kOrgId);
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->id, demo::kMemberId);
  auto projects = auth::fetch_member_projects(root(), access_, demo::kOrgId);
  ASSERT_TRUE(projects) << projects.error().message;
  const std::vector<auth::RemoteProject> want = {{std::string(demo::kProjectA), "Website redesign", "ACTIVE"},
                                                 {std::string(demo::kProjectB), "Customer support", "ACTIVE"}};
  EXPECT_EQ(*projects, want);
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, path("/organizations/") + std::string(demo::kOrgId) + "/members/me");
  expect_common_headers(reqs[1], true);

  server_->add_fault(
      fault("status", path("/organizations/") + std::string(demo::kOrgId) + "/members/me", 200, R"({"id":"m"})"));
  EXPECT_TRUE(auth::fetch_member_projects(root(), access_, demo::kOrgId)->empty());
}

TEST_F(ApiLoopback, InvalidOrganizationIdSendsNothing) {
  for (const char* bad : {"not-a-uuid", "", "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4", "../../users/x"}) {
    auto me = auth::fetch_member_me(root(), access_, bad);
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message, std::string("Refusing to call /organizations/{orgId}/members/me with invalid "
                                              "organization id '") +
                                      bad + "'");
    auto projects = auth::fetch_member_projects(root(), access_, bad);
    ASSERT_FALSE(projects);
    EXPECT_EQ(projects.error().message, me.error().message);
  }
  EXPECT_TRUE(server_->requests().empty());

  // Other standard forms pass the check; the id goes out as given (braces percent-encoded).
  const std::pair<std::string, std::string> forms[] = {
      {"0F8E2B7C-6A43-4D1E-8C3B-7E9F1A2B3C4D", "0F8E2B7C-6A43-4D1E-8C3B-7E9F1A2B3C4D"},
      {"{0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d}", "%7B0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d%7D"},
      {"0f8e2b7c6a434d1e8c3b7e9f1a2b3c4d", "0f8e2b7c6a434d1e8c3b7e9f1a2b3c4d"},
      {"urn:uuid:0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d", "urn%3Auuid%3A0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d"},
  };
  for (const auto& [given, sent] : forms) {
    server_->clear_requests();
    auto r = auth::fetch_member_me(root(), access_, given);
    ASSERT_FALSE(r);  // the server knows the organisation only by its lower-case form
    EXPECT_EQ(r.error().message, "Failed to fetch member/me: 404 Not Found");
    EXPECT_EQ(server_->requests().at(0).url, path("/organizations/") + sent + "/members/me");
  }
}

// --- Network context --------------------------------------------------------------------------------------------

TEST_F(ApiLoopback, NetworkSnapshotRefresh) {
  const auto ctx_path = path("/desktop/network-context");
  const network::NetworkSnapshotCell cell;
  network::refresh::refresh_snapshot(client(), cell, access_, demo::kOrgId, false);
  EXPECT_EQ(cell.get(), network::NetworkSnapshot::feature_disabled());
  EXPECT_TRUE(server_->requests().empty());

  auto settings = server_->state()["orgs"][0]["settings"];
  settings["locationTrackingEnabled"] = true;
  server_->set_settings(demo::kOrgId, settings);
  server_->set_config({{"publicIp", " 203.0.113.7 "}});
  network::refresh::refresh_snapshot(client(), cell, access_, demo::kOrgId, true);
  EXPECT_EQ(cell.get(), network::NetworkSnapshot::from_parts(" 203.0.113.7 ", std::nullopt));
  EXPECT_EQ(cell.get().unavailability_reason, "not_supported");
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, ctx_path + "?organizationId=" + std::string(demo::kOrgId));
  expect_common_headers(reqs[0], true);

  struct Case {
    const char* name;
    int status;
    std::string body;
    network::NetworkSnapshot want;
  };
  const auto unresponsive = network::NetworkSnapshot::from_parts(std::nullopt, std::nullopt);
  const Case cases[] = {
      {"refused", 403, "", unresponsive},
      {"blank address", 200, R"({"enabled":true,"ip":"   "})", unresponsive},
      {"no address", 200, R"({"enabled":true,"ip":null})", unresponsive},
      {"enabled missing", 200, R"({"ip":"203.0.113.8"})", network::NetworkSnapshot::feature_disabled()},
      {"enabled false", 200, R"({"enabled":false,"ip":"203.0.113.8"})", network::NetworkSnapshot::feature_disabled()},
      {"not JSON", 200, "<html>", unresponsive},
      {"enabled not a bool", 200, R"({"enabled":"yes","ip":"203.0.113.8"})", unresponsive},
  };
  for (const auto& c : cases) {
    // Start from a known different value so each case shows its own publication.
    cell.set(network::NetworkSnapshot::from_parts("198.51.100.1", "m"));
    server_->add_fault(fault("status", ctx_path, c.status, c.body));
    network::refresh::refresh_snapshot(client(), cell, access_, demo::kOrgId, true);
    EXPECT_EQ(cell.get(), c.want) << c.name;
  }

  server_->add_fault(fault("status", ctx_path, 403));
  const auto failed = network::refresh::fetch_public_ip(client(), access_, demo::kOrgId);
  ASSERT_TRUE(std::holds_alternative<network::refresh::FetchFailure>(failed));
  EXPECT_EQ(std::get<network::refresh::FetchFailure>(failed).text, "network-context: 403 Forbidden");
}

// --- Time entries ----------------------------------------------------------------------------------------------

sync::SyncTimeEntry entry(std::string project, std::string client_id, std::string start = "2026-01-05T09:00:00Z",
                          std::string end = "2026-01-05T09:10:00Z") {
  sync::SyncTimeEntry e;
  e.project_id = std::move(project);
  e.started_at = std::move(start);
  e.ended_at = std::move(end);
  e.started_at_local_date = "2026-01-05";
  e.duration_seconds = 600;
  e.activity_percent = 61;
  e.keyboard_activity_percent = 40;
  e.mouse_activity_percent = 21;
  e.app_activity = {{"Editor", "notes.txt", std::nullopt, 300, "2026-01-05T09:00:00.000000+00:00"}};
  e.client_id = std::move(client_id);
  e.type = "WORK";
  e.network = sync::SyncNetwork{std::nullopt, std::nullopt, "feature_disabled"};
  return e;
}

const sync::SyncClientContext kContext{"device-1", "1.0.33", "linux"};

TEST_F(ApiLoopback, TimeEntriesSyncAndRepeatedUpload) {
  log::Capture capture;
  const std::vector<sync::SyncTimeEntry> batch = {entry(std::string(demo::kProjectA), "c-1"),
                                                  entry("unknown-project", "c-2")};
  auto r = sync::sync_time_entries(client(), access_, kContext, batch);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->synced, 1);
  EXPECT_EQ(r->failed, 1);
  ASSERT_TRUE(r->request_id);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].client_id, "c-1");
  EXPECT_TRUE(r->entries[0].synced);
  EXPECT_FALSE(r->entries[0].deduped);
  EXPECT_FALSE(r->entries[0].time_entry_id.empty());
  EXPECT_FALSE(r->entries[1].synced);
  ASSERT_TRUE(r->entries[1].error);
  EXPECT_EQ(r->entries[1].error->code, "PROJECT_NOT_FOUND");

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, path("/desktop/time-entries/sync-v2"));
  EXPECT_EQ(reqs[0].body, json::dump(sync::sync_request_json(kContext, batch)));
  EXPECT_THAT(reqs[0].body, StartsWith(R"({"deviceId":"device-1","clientVersion":"1.0.33","os":"linux","entries":[)"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  expect_common_headers(reqs[0], true);

  // The same slot again: the server recognises it by its client id.
  auto again = sync::sync_time_entries(client(), access_, kContext, {entry(std::string(demo::kProjectA), "c-1")});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->entries.size(), 1u);
  EXPECT_TRUE(again->entries[0].deduped);
  EXPECT_EQ(again->entries[0].time_entry_id, r->entries[0].time_entry_id);
  EXPECT_EQ(server_->state()["timeEntries"].size(), 1u);
  expect_no_secrets(capture);
}

TEST_F(ApiLoopback, TimeEntriesRefusalsAreLoggedAndMapped) {
  log::Capture capture;
  const auto sync_path = path("/desktop/time-entries/sync-v2");
  const std::string conflict = R"({"code":"INVALID_DURATION","message":"too long","retryable":false})";
  server_->add_fault(fault("status", sync_path, 409, conflict));
  auto r = sync::sync_time_entries(client(), access_, kContext, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::server("INVALID_DURATION", 409));
  EXPECT_EQ(r.error().to_string(), "409 INVALID_DURATION");

  server_->add_fault(fault("cut_body", sync_path, 500, "{\"code\":"));
  EXPECT_EQ(sync::sync_time_entries(client(), access_, kContext, {}).error(), ApiError::status_only(500));

  server_->add_fault(fault("status", sync_path, 200, R"({"synced":1})"));
  EXPECT_EQ(sync::sync_time_entries(client(), access_, kContext, {}).error(),
            ApiError::other("error decoding response body: missing field `entries`"));

  server_->add_fault(fault("status", sync_path, 200, R"({"entries":[{"status":"SYNCED","synced":true}]})"));
  EXPECT_EQ(sync::sync_time_entries(client(), access_, kContext, {}).error(),
            ApiError::other("error decoding response body: duplicate field `synced`"));

  const std::vector<std::string> want = {"[sync] server error response body: " + conflict,
                                         "[sync] server error response body: "};
  EXPECT_EQ(capture.messages("kelvaro_lib::api::sync"), want);
  for (const auto& rec : capture.records()) {
    if (rec.target == "kelvaro_lib::api::sync") {
      EXPECT_EQ(rec.level, log::Level::Error);
    }
  }
  expect_no_secrets(capture);
}

TEST_F(ApiLoopback, TransportFailuresAreOtherAndAStallEndsInTheTimeOut) {
  const auto sync_path = path("/desktop/time-entries/sync-v2");
  for (const char* action : {"stall", "drop", "lose_reply"}) {
    server_->clear_faults();
    server_->add_fault(fault(action, sync_path));
    const auto start = std::chrono::steady_clock::now();
    auto r = sync::sync_time_entries(client(std::chrono::milliseconds(500)), access_, kContext,
                                     {entry(std::string(demo::kProjectA), "c-9")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << action;
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Other) << action;
    EXPECT_THAT(r.error().message(), StartsWith("error sending request for url (")) << action;
  }
  // The lost reply was carried out: a retry is recognised as the same entry.
  auto retry = sync::sync_time_entries(client(), access_, kContext, {entry(std::string(demo::kProjectA), "c-9")});
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->entries.at(0).deduped);
}

TEST_F(ApiLoopback, RefusedBodiesAreCutInTheLog) {
  log::Capture capture;
  const std::string big = R"({"code":"TOO_BIG","message":")" + std::string(10000, 'x') + "\"}";
  server_->add_fault(fault("status", path("/desktop/notes"), 413, big));
  auto r = sync::post_note(client(), access_, kContext, {"n", std::string(demo::kProjectA), "hello", "t"});
  EXPECT_EQ(r.error(), ApiError::server("TOO_BIG", 413));
  const auto lines = capture.messages("kelvaro_lib::api::sync");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 4200u);
  EXPECT_THAT(lines[0], StartsWith("[sync] note upload error body: {\"code\":\"TOO_BIG\""));
  EXPECT_THAT(lines[0], EndsWith("(" + std::to_string(big.size()) + " bytes in all)"));
}

// --- Screenshots, idle periods, notes ---------------------------------------------------------------------------

class UploadLoopback : public ApiLoopback {
 protected:
  void SetUp() override {
    ApiLoopback::SetUp();
    auto r = sync::sync_time_entries(client(), access_, kContext, {entry(std::string(demo::kProjectA), "slot-1")});
    ASSERT_TRUE(r);
    entry_id_ = r->entries.at(0).time_entry_id;
    server_->clear_requests();
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  sync::ScreenshotParams shot(std::string file) const {
    return {
        entry_id_, "0a1b2c3d-0000-4000-8000-000000000001", std::move(file), "2026-01-05T09:03:00.250000+00:00", 61, -3,
        21};
  }

  test::TempDir dir_;
  std::string entry_id_;
};

TEST_F(UploadLoopback, ScreenshotMultipartInOrderWithDigest) {
  static const char kRaw[] = "\xff\xd8\xff\xe0 jpeg bytes \r\n--not-a-boundary\x00\x01";
  const std::string bytes(kRaw, sizeof kRaw - 1);
  auto r = sync::upload_screenshot(client(), access_, kContext, shot(write_file("shot.jpeg", bytes)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->deduped);
  EXPECT_THAT(r->url, HasSubstr("/files/screenshots/"));
  EXPECT_EQ(r->canonical_taken_at, "2026-01-05T09:03:00.250000+00:00");

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, path("/desktop/time-entries/") + entry_id_ + "/screenshots");
  expect_common_headers(reqs[0], true);
  EXPECT_THAT(reqs[0].header("content-type").value_or(""), StartsWith("multipart/form-data; boundary="));

  // The server's own multipart parser saw the parts in this order, with the digest it checked.
  const auto stored = server_->state()["screenshots"].at(0);
  const std::vector<std::string> order = {"file",
                                          "deviceId",
                                          "clientVersion",
                                          "os",
                                          "clientScreenshotId",
                                          "takenAt",
                                          "activityPercent",
                                          "keyboardActivityPercent",
                                          "mouseActivityPercent",
                                          "sha256"};
  EXPECT_EQ(stored["parts"].get<std::vector<std::string>>(), order);
  EXPECT_EQ(stored["filename"], "shot.jpeg");
  EXPECT_EQ(stored["mimeType"], "image/jpeg");
  EXPECT_EQ(stored["size"], bytes.size());
  EXPECT_EQ(stored["sha256"], crypto::sha256_hex(bytes));
  EXPECT_EQ(stored["fields"]["keyboardActivityPercent"], "-3");
  EXPECT_EQ(stored["fields"]["deviceId"], "device-1");
  // Text parts carry no content type of their own.
  EXPECT_THAT(reqs[0].body, HasSubstr("Content-Disposition: form-data; name=\"sha256\"\r\n\r\n" +
                                      crypto::sha256_hex(bytes) + "\r\n"));

  // The same screenshot again is recognised by its client id.
  auto again = sync::upload_screenshot(client(), access_, kContext, shot(write_file("shot.jpeg", bytes)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deduped);
  EXPECT_EQ(again->url, r->url);
}

TEST_F(UploadLoopback, ScreenshotEdgeFiles) {
  auto empty = sync::upload_screenshot(client(), access_, kContext, shot(write_file("empty.png", "")));
  ASSERT_TRUE(empty) << empty.error().to_string();
  auto stored = server_->state()["screenshots"].at(0);
  EXPECT_EQ(stored["size"], 0);
  EXPECT_EQ(stored["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(stored["mimeType"], "image/png");

  server_->clear_requests();
  auto missing = sync::upload_screenshot(client(), access_, kContext, shot((dir_ / "gone.jpg").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ApiError::other("No such file or directory (os error 2)"));
  EXPECT_TRUE(server_->requests().empty());

  auto mismatch_params = shot(write_file("a.jpg", "abc"));
  mismatch_params.client_screenshot_id = "0a1b2c3d-0000-4000-8000-000000000002";
  server_->add_fault(fault("status", path("/desktop/time-entries/") + entry_id_ + "/screenshots", 409,
                           R"({"code":"DUPLICATE_SCREENSHOT","message":"seen"})"));
  log::Capture capture;
  EXPECT_EQ(sync::upload_screenshot(client(), access_, kContext, mismatch_params).error(),
            ApiError::server("DUPLICATE_SCREENSHOT", 409));
  EXPECT_EQ(capture.messages("kelvaro_lib::api::sync"),
            std::vector<std::string>{
                R"([sync] screenshot upload error body: {"code":"DUPLICATE_SCREENSHOT","message":"seen"})"});

  server_->add_fault(fault("status", path("/desktop/time-entries/") + entry_id_ + "/screenshots", 201,
                           R"({"takenAt":"a","canonicalTakenAt":"b"})"));
  EXPECT_EQ(sync::upload_screenshot(client(), access_, kContext, mismatch_params).error(),
            ApiError::other("error decoding response body: duplicate field `canonicalTakenAt`"));
}

// Accepted replies nested 10^5 deep, as an object or in the positional form, are refused as undecodable.
TEST_F(UploadLoopback, DeeplyNestedRepliesAreRefused) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string screenshots = path("/desktop/time-entries/") + entry_id_ + "/screenshots";
  const std::string idle_periods = path("/desktop/time-entries/") + entry_id_ + "/idle-periods";
  const std::string notes = path("/desktop/notes");
  const auto too_deep = ApiError::other("error decoding response body: JSON nested deeper than 128 levels");
  for (const std::string& body : {R"({"url":"u","extra":)" + deep + "}", R"(["u",false,)" + deep + "]"}) {
    server_->add_fault(fault("status", screenshots, 201, body));
    server_->add_fault(fault("status", idle_periods, 201, body));
    server_->add_fault(fault("status", notes, 201, body));
    EXPECT_EQ(sync::upload_screenshot(client(), access_, kContext, shot(write_file("a.jpg", "abc"))).error(), too_deep);
    EXPECT_EQ(sync::post_idle_period(client(), access_, kContext, {entry_id_, "i", "a", "b", 1}).error(), too_deep);
    EXPECT_EQ(sync::post_note(client(), access_, kContext, {"n", std::string(demo::kProjectA), "hello", "t"}).error(),
              too_deep);
  }
}

// A reply body beyond what any reply carries is not read further: nothing of it is kept.
TEST_F(UploadLoopback, OversizedRepliesAreRefused) {
  const std::string huge = R"({"noteId":")" + std::string(9 * 1024 * 1024, 'n') + "\"}";
  server_->add_fault(fault("status", path("/desktop/notes"), 201, huge));
  EXPECT_EQ(sync::post_note(client(), access_, kContext, {"n", std::string(demo::kProjectA), "hello", "t"}).error(),
            ApiError::other("error decoding response body: the reply body is larger than 8388608 bytes"));
  log::Capture capture;
  server_->add_fault(fault("status", path("/desktop/notes"), 500, huge));
  EXPECT_EQ(sync::post_note(client(), access_, kContext, {"n", std::string(demo::kProjectA), "hello", "t"}).error(),
            ApiError::status_only(500));
  EXPECT_EQ(capture.messages("kelvaro_lib::api::sync"), std::vector<std::string>{"[sync] note upload error body: "});
}

TEST_F(UploadLoopback, IdlePeriodAndNoteBodiesAreKeySorted) {
  const sync::IdlePeriodParams idle{entry_id_, "1d1e0000-0000-4000-8000-000000000001", "2026-01-05T09:04:00Z",
                                    "2026-01-05T09:06:00Z", 120};
  auto r = sync::post_idle_period(client(), access_, kContext, idle);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->idle_period_id);
  EXPECT_EQ(r->normalized_duration_seconds, 120);
  auto again = sync::post_idle_period(client(), access_, kContext, idle);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deduped);
  EXPECT_EQ(again->idle_period_id, r->idle_period_id);

  const sync::NoteParams note{"a0000000-0000-4000-8000-000000000001", std::string(demo::kProjectA),
                              "Fixed the \"login\" bug\n", "2026-01-05T09:30:00Z"};
  auto n = sync::post_note(client(), access_, kContext, note);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_TRUE(n->note_id);
  EXPECT_FALSE(n->deduped);

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, path("/desktop/time-entries/") + entry_id_ + "/idle-periods");
  EXPECT_EQ(
      reqs[0].body,
      R"({"clientIdleId":"1d1e0000-0000-4000-8000-000000000001","clientVersion":"1.0.33","deviceId":"device-1",)"
      R"("durationSeconds":120,"endedAt":"2026-01-05T09:06:00Z","os":"linux","startedAt":"2026-01-05T09:04:00Z"})");
  EXPECT_EQ(reqs[2].path, path("/desktop/notes"));
  EXPECT_EQ(reqs[2].body,
            R"({"clientNoteId":"a0000000-0000-4000-8000-000000000001","clientVersion":"1.0.33",)"
            R"("content":"Fixed the \"login\" bug\n","createdAt":"2026-01-05T09:30:00Z","deviceId":"device-1",)"
            R"("os":"linux","projectId":")" +
                std::string(demo::kProjectA) + R"("})");
  for (const auto& q : reqs) {
    expect_common_headers(q, true);
    EXPECT_EQ(q.header("content-type"), "application/json");
  }
}

TEST_F(UploadLoopback, IdlePeriodRefusedForUnknownEntry) {
  log::Capture capture;
  auto r = sync::post_idle_period(client(), access_, kContext, {"no-such-entry", "i", "a", "b", 1});
  EXPECT_EQ(r.error(), ApiError::server("TIME_ENTRY_NOT_FOUND", 404));
  const auto lines = capture.messages("kelvaro_lib::api::sync");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("[sync] idle period upload error body: {\"code\":\"TIME_ENTRY_NOT_FOUND\""));
}

TEST(ApiTls, SelfSignedServerIsRefused) {
  test::TempDir dir;
  const auto [cert, key] = test::make_self_signed_cert(dir.path());
  test::PeerOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  PeerServer server(options);
  const auto root = ApiRoot::for_host("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(root);
  auto r = auth::refresh_token(*root, "rt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Other);
  EXPECT_THAT(r.error().message(), StartsWith("error sending request for url (https://127.0.0.1:"));
  auto login = auth::login(*root, demo::kEmail, demo::kPassword);
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().message, StartsWith("error sending request"));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kelvaro::api
