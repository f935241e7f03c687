// The dispatcher without a display: which names it answers, the argument errors, one answer per call, and the
// title-bar command that answers on the calling thread.
#include "program/dispatcher.hpp"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "commands/table.hpp"
#include "db/db.hpp"
#include "fake_app.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "test_support.hpp"

using namespace kelvaro;

namespace {

// Every answer a call got, as text ("ok <json>" or "err <json>").
struct Answers {
  std::mutex mu;
  std::vector<std::string> got;
  void add(bool ok, const nlohmann::ordered_json& v) {
    std::lock_guard lock(mu);
    got.push_back((ok ? "ok " : "err ") + v.dump());
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stdout(false);
    program.app = fake.app;
    // A root nobody listens on: a body that reached the server would fail with a transport error.
    program.app.registry->api_root.set(*api::ApiRoot::loopback(1));
  }
  void TearDown() override { fake.runtime.stop(); }
  void open_store() {
    auto opened = db::init_db_at(tmp.path());
    ASSERT_TRUE(opened) << opened.error().message;
    program.app.registry->pool.set(opened->with_profile_root(tmp.path()));
  }

  // Dispatches and returns whether the name was handled, with the answers collected in `answers`.
  bool dispatch(const std::string& command, nlohmann::json args, const std::shared_ptr<Answers>& answers) {
    shell::Responder reply([answers](bool ok, nlohmann::ordered_json v) { answers->add(ok, v); });
    return program::dispatch(program, {"main", command, std::move(args)}, reply);
  }
  // The one answer of a call, once it came.
  std::string call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(dispatch(command, std::move(args), answers)) << command;
    EXPECT_TRUE(test::wait_until([&] { return !answers->all().empty(); })) << command;
    const auto all = answers->all();
    return all.empty() ? "no answer" : all.front();
  }

  test::TempDir tmp;
  test::FakeApp fake{tmp.path()};
  program::Program program;
};

TEST_F(Dispatcher, EveryNameIsHandledAndAnswered) {
  const auto names = commands::command_names();
  ASSERT_FALSE(names.empty());
  for (const std::string_view view : names) {
    const std::string name(view);
    auto answers = std::make_shared<Answers>();
    ASSERT_TRUE(dispatch(name, nlohmann::json::object(), answers)) << name;
    ASSERT_TRUE(test::wait_until([&] { return !answers->all().empty(); })) << name;
    // A body that let its call go unanswered would show as the responder's own rejection.
    EXPECT_THAT(answers->all().front(), ::testing::Not(::testing::HasSubstr("dropped without an answer"))) << name;
  }
}

TEST_F(Dispatcher, OnlyExactNamesMatch) {
  for (const std::string name : {"CMD_LOGIN", "cmd_login ", " cmd_login", "cmd_logi", "cmd_loginx", "Cmd_login", "",
                                 "cmd_draws_own_titlebar\n"}) {
    auto answers = std::make_shared<Answers>();
    EXPECT_FALSE(dispatch(name, nlohmann::json::object(), answers)) << name;
  }
}

TEST_F(Dispatcher, ArgumentsThatDoNotFitAreRefusedBeforeTheBody) {
  open_store();
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string answer;
  };
  const Case cases[] = {
      {"cmd_login", nlohmann::json::object(),
       "invalid args `email` for command `cmd_login`: command cmd_login missing required key email"},
      {"cmd_login",
       {{"email", "a@b.c"}},
       "invalid args `password` for command `cmd_login`: command cmd_login missing required key password"},
      // The first argument decides, even when the second is missing too.
      {"cmd_login",
       {{"email", 5}},
       "invalid args `email` for command `cmd_login`: invalid type: number, expected a string"},
      {"cmd_login",
       {{"email", "a@b.c"}, {"password", nullptr}},
       "invalid args `password` for command `cmd_login`: invalid type: null, expected a string"},
      {"cmd_logout", nlohmann::json::object(),
       "invalid args `keepData` for command `cmd_logout`: command cmd_logout missing required key keepData"},
      {"cmd_logout",
       {{"keepData", "true"}},
       "invalid args `keepData` for command `cmd_logout`: invalid type: string, expected a boolean"},
      {"cmd_apply_project_settings",
       {{"orgId", 5}},
       "invalid args `orgId` for command `cmd_apply_project_settings`: invalid type: number, expected a string or "
       "null"},
      {"cmd_resume_after_idle",
       {{"projectId", {1}}},
       "invalid args `projectId` for command `cmd_resume_after_idle`: invalid type: array, expected a string or "
       "null"},
      {"cmd_update_tray_status",
       {{"isRunning", "true"}, {"timeStr", "00:10"}},
       "invalid args `isRunning` for command `cmd_update_tray_status`: invalid type: string, expected a boolean"},
      {"cmd_update_tray_status",
       {{"isRunning", true}},
       "invalid args `timeStr` for command `cmd_update_tray_status`: command cmd_update_tray_status missing "
       "required key timeStr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), "err " + nlohmann::ordered_json(c.answer).dump()) << c.command << c.args;
  }
}

TEST_F(Dispatcher, ExtraKeysAreIgnoredAndOptionalTextsTakeAbsentNullAndText) {
  open_store();
  EXPECT_EQ(call("cmd_get_projects", {{"unused", 1}}), "ok []");
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"orgId", nullptr}},
                                     nlohmann::json{{"orgId", "x"}, {"extra", true}}}) {
    // The body ran: nobody is signed in.
    EXPECT_EQ(call("cmd_apply_project_settings", args), R"(err "not logged in")") << args;
  }
}

TEST_F(Dispatcher, RecordsKeepTheirKeyOrder) {
  EXPECT_EQ(call("cmd_get_data_collection_status"),
            R"(ok {"screenshots":true,"activity":true,"apps":true,"urls":true,"full_url":false,"network_info":false})");
}

TEST_F(Dispatcher, BodiesThatNeedTheStoreSayWhenItIsNotOpen) {
  for (const std::string name : {"cmd_get_current_user", "cmd_get_projects", "cmd_refresh_user"}) {
    EXPECT_EQ(call(name), R"(err "the database is not open yet")") << name;
  }
}

TEST_F(Dispatcher, OnlineStatusCopiesTheLastProbe) {
  EXPECT_EQ(call("cmd_get_online_status"), "ok null");
  app::OnlineStatusCache cache;
  program.app.registry->online_status.set(cache);
  EXPECT_EQ(call("cmd_get_online_status"), "ok null");
  cache.set(false);
  EXPECT_EQ(call("cmd_get_online_status"), "ok false");
  cache.set(true);
  EXPECT_EQ(call("cmd_get_online_status"), "ok true");
}

TEST_F(Dispatcher, TheTitleBarAnswersWhileEveryRuntimeThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i) {
    fake.runtime.spawn([released, &busy]() -> rt::Task<void> {
      ++busy;
      released.wait();  // holds a runtime thread on purpose
      co_return;
    });
  }
  ASSERT_TRUE(test::wait_until([&] { return busy.load() == 2; }));
  auto answers = std::make_shared<Answers>();
  ASSERT_TRUE(dispatch("cmd_draws_own_titlebar", nlohmann::json::object(), answers));
  // Answered before dispatch returned, on this thread.
  EXPECT_EQ(answers->all().size(), 1u);
  // A task command waits for a free thread meanwhile.
  auto projects = std::make_shared<Answers>();
  ASSERT_TRUE(dispatch("cmd_get_online_status", nlohmann::json::object(), projects));
  EXPECT_TRUE(projects->all().empty());
  release.set_value();
  EXPECT_TRUE(test::wait_until([&] { return projects->all().size() == 1; }));
}

TEST_F(Dispatcher, QuickRepeatedCallsAllAnswer) {
  open_store();
  std::vector<std::shared_ptr<Answers>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::make_shared<Answers>());
    ASSERT_TRUE(dispatch("cmd_get_projects", nlohmann::json::object(), calls.back()));
  }
  for (const auto& a : calls) {
    ASSERT_TRUE(test::wait_until([&] { return a->all().size() == 1; }));
    EXPECT_EQ(a->all().front(), "ok []");
  }
}

}  // namespace
