#include "api/error.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"

#include "platform/base/json.hpp"

namespace kelvaro::api::sync {
namespace {

TEST(BuildApiError, PrecedenceAndShapes) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    ApiError want;
  };
  const Case cases[] = {
      {"top-level code", 409, R"({"code":"INVALID_DURATION","message":"too long","retryable":false})",
       ApiError::server("INVALID_DURATION", 409)},
      {"nested error code only", 401, R"({"error":{"code":"PROJECT_NOT_FOUND"}})",
       ApiError::server("PROJECT_NOT_FOUND", 401)},
      {"top-level wins over nested", 400, R"({"code":"A","error":{"code":"B"}})", ApiError::server("A", 400)},
      {"message without code falls to nested", 400, R"({"message":"m","error":{"code":"B"}})",
       ApiError::server("B", 400)},
      {"empty top-level code", 400, R"({"code":""})", ApiError::status_only(400)},
      {"empty nested code", 400, R"({"error":{"code":""}})", ApiError::status_only(400)},
      {"null message breaks the record", 400, R"({"code":"A","message":null})", ApiError::status_only(400)},
      {"null message with nested code", 400, R"({"code":"A","message":null,"error":{"code":"B"}})",
       ApiError::server("B", 400)},
      {"numeric top-level code", 400, R"({"code":5})", ApiError::status_only(400)},
      {"numeric nested code", 400, R"({"error":{"code":5}})", ApiError::status_only(400)},
      {"error member is a string", 400, R"({"error":"bad"})", ApiError::status_only(400)},
      {"empty body", 502, "", ApiError::status_only(502)},
      {"html page", 502, "<html><body>Bad gateway</body></html>", ApiError::status_only(502)},
      {"record followed by text", 500, R"({"code":"A"} trailing)", ApiError::status_only(500)},
      {"white space around the record", 429, " \n{\"code\":\"SLOW_DOWN\"}\t ", ApiError::server("SLOW_DOWN", 429)},
      {"duplicate code key", 400, R"({"code":"A","code":"B"})", ApiError::status_only(400)},
      {"array body", 400, R"([{"code":"A"}])", ApiError::status_only(400)},
      {"wrong retryable type", 400, R"({"code":"A","retryable":"yes","error":{"code":"B"}})",
       ApiError::server("B", 400)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_api_error(c.status, c.body), c.want) << c.name;
  }
}

// A key given twice counts only in the fields read: code, message and retryable of the record, and the nested
// "error" code, which then reads as no code.
TEST(BuildApiError, DuplicateKeysCountOnlyInTheFieldsRead) {
  struct Case {
    const char* name;
    std::string body;
    ApiError want;
  };
  const Case cases[] = {
      {"twice inside an ignored member", R"({"code":"PERIOD_LOCKED","details":{"field":"a","field":"b"}})",
       ApiError::server("PERIOD_LOCKED", 400)},
      {"ignored key twice", R"({"code":"PERIOD_LOCKED","trace":1,"trace":2})", ApiError::server("PERIOD_LOCKED", 400)},
      {"twice in an ignored array", R"({"errors":[{"f":1,"f":2}],"code":"PERIOD_LOCKED","message":"m"})",
       ApiError::server("PERIOD_LOCKED", 400)},
      {"twice inside the ignored nested error", R"({"code":"A","error":{"code":"B","code":"C"}})",
       ApiError::server("A", 400)},
      {"message twice", R"({"code":"A","message":"m","message":"n"})", ApiError::status_only(400)},
      {"retryable twice", R"({"code":"A","retryable":true,"retryable":true})", ApiError::status_only(400)},
      {"code twice falls to the nested code", R"({"code":"A","code":"B","error":{"code":"C"}})",
       ApiError::server("C", 400)},
      {"nested code twice", R"({"error":{"code":"B","code":"C"}})", ApiError::status_only(400)},
      {"nested error twice", R"({"error":{"code":"B"},"error":{"code":"C"}})", ApiError::status_only(400)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_api_error(400, c.body), c.want) << c.name;
  }
}

// Bodies built to break the reader give the status alone.
TEST(BuildApiError, HostileBodiesGiveTheStatus) {
  std::string long_text = "\"";
  for (int i = 0; i < 40; ++i) long_text += "\u00e9\u20ac";  // é€: the 64-byte cut falls inside a character
  long_text += "\"";
  std::string raw_text = "\"" + std::string(63, 'a') + "\xc3\xa9" + "\"";
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_record = R"({"code":"A","details":)" + deep + "}";
  const std::string deep_nested = R"({"error":{"code":"A"},"x":)" + deep + "}";
  for (const auto& body : {long_text, raw_text, deep, deep_record, deep_nested}) {
    EXPECT_EQ(build_api_error(403, body), ApiError::status_only(403)) << body.substr(0, 80);
  }
}

TEST(ApiErrorText, DisplayForms) {
  EXPECT_EQ(ApiError::server("PROJECT_NOT_FOUND", 400).to_string(), "400 PROJECT_NOT_FOUND");
  EXPECT_EQ(ApiError::status_only(502).to_string(), "502");
  EXPECT_EQ(ApiError::other("error sending request for url (x): boom").to_string(),
            "error sending request for url (x): boom");
  EXPECT_EQ(fmt::format("{}", ApiError::server("X", 409)), "409 X");
}

// Only a refusal has a status; an Other, whose status reads 0, has none, not even 0.
TEST(ApiErrorStatus, OnlyRefusalsHaveOne) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    bool want;
  };
  const Case cases[] = {
      {ApiError::server("CONFLICT", 409), 409, true},    {ApiError::server("CONFLICT", 409), 400, false},
      {ApiError::status_only(400), 400, true},           {ApiError::status_only(400), 409, false},
      {ApiError::other("connection refused"), 0, false}, {ApiError::other("connection refused"), 409, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.has_status(c.status), c.want) << c.error.to_string() << " " << c.status;
}

TEST(SyncErrorResponseRead, DefaultsAndStrictness) {
  auto full = SyncErrorResponse::from_json(*json::parse_strict(R"({"retryable":true,"message":"m","code":"C","x":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SyncErrorResponse{"C", "m", true}));
  auto minimal = SyncErrorResponse::from_json(*json::parse_strict(R"({"code":"C"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (SyncErrorResponse{"C", "", false}));
  for (const char* bad :
       {R"({})", R"({"code":null})", R"({"code":"C","message":null})", R"({"code":"C","retryable":null})", R"("C")"}) {
    EXPECT_FALSE(SyncErrorResponse::from_json(*json::parse_strict(bad))) << bad;
  }
}

}  // namespace
}  // namespace kelvaro::api::sync
