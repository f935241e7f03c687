#include "platform/crash/crash.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connect_proxy.hpp"
#include "http_recorder.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "test_support.hpp"

using namespace kelvaro::crash;
using namespace std::chrono_literals;

namespace {
const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string dsn_for(const kelvaro::test::HttpRecorder& server) {
  return "http://" + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/1234567890123456";
}
}  // namespace

TEST(CrashDsn, ParsesTheServiceFormAndRefusesTheRest) {
  auto ok = parse_dsn("https://" + kKey + "@ingest.example.org/1234567890123456");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "ingest.example.org");
  EXPECT_EQ(ok->project_id, "1234567890123456");
  EXPECT_EQ(ok->envelope_url(), "https://ingest.example.org/api/1234567890123456/envelope/");
  EXPECT_TRUE(parse_dsn("http://" + kKey + "@127.0.0.1:9000/42"));

  for (const std::string& bad : {
           std::string("not a dsn"),
           "https://" + kKey.substr(1) + "@ingest.example.org/1",        // short key
           "https://" + std::string(32, 'g') + "@ingest.example.org/1",  // not hex
           "https://" + kKey + "@ingest.example.org/",                   // no project
           "https://" + kKey + "@ingest.example.org/12a",                // project not numeric
           "http://" + kKey + "@ingest.example.org/1",                   // plain http off loopback
           "ftp://" + kKey + "@127.0.0.1/1",
           "https://" + kKey + "@/1",
       }) {
    auto r = parse_dsn(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid value for DSN");
  }
  auto r = init("nonsense", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value for DSN");
}

TEST(CrashScrub, SecretsNeverLeaveInText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer [Filtered]"},
      {"authorization: bearer abc.def-123", "authorization: bearer [Filtered]"},
      {"Authorization: Token 9f8e7d6c", "Authorization: Token [Filtered]"},
      {"Authorization: Basic dXNlcjpwYXNz, next", "Authorization: Basic [Filtered], next"},
      {"sent BEARER abc123 to host", "sent BEARER [Filtered] to host"},
      {R"({"access_token":"s3cr3t","x":1})", R"({"access_token":"[Filtered]","x":1})"},
      {R"({"Password": "hunter2", "user":"u"})", R"({"Password": "[Filtered]", "user":"u"})"},
      {R"({"accessToken":"ab\"cd\"ef","x":1})", R"({"accessToken":"[Filtered]","x":1})"},
      {R"({'password': 'hunter2', 'user': 'u'})", R"({'password': '[Filtered]', 'user': 'u'})"},
      {R"(body "{\"refreshToken\":\"r-1 \\\" x\",\"n\":1}")", R"(body "{\"refreshToken\":\"[Filtered]\",\"n\":1}")"},
      {"q=%7B%22password%22%3A%22hunter2%22%2C%22u%22%3A1%7D",
       "q=%7B%22password%22%3A%22[Filtered]%22%2C%22u%22%3A1%7D"},
      {"refresh_token=r3fr3sh&keep=1", "refresh_token=\"[Filtered]\"&keep=1"},
      {"PASSWORD=hunter2", "PASSWORD=\"[Filtered]\""},
      {"password: hunter2", "password: \"[Filtered]\""},
      {"password: correct horse battery staple", "password: \"[Filtered]\""},
      {"Password = correct horse, user = bob", "Password = \"[Filtered]\", user = bob"},
      {"X-Api-Key: k-123 then", "X-Api-Key: \"[Filtered]\" then"},
      {"jwt eyJhbGciOi.eyJzdWIiOi.sig here", "jwt [Filtered] here"},
      {"line one\nplain line", "line one\nplain line"},
      {"the token expired; user=bob, count: 3", "the token expired; user=bob, count: 3"},
      // Only the credential goes: the words after it are the writer's own.
      {"Header was Authorization: Bearer at-1.x and the refresh_token=rt-2 also {\"k\":1}",
       "Header was Authorization: Bearer [Filtered] and the refresh_token=\"[Filtered]\" also {\"k\":1}"},
      {"Authorization: Token t-9 was sent twice", "Authorization: Token [Filtered] was sent twice"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub_text(in), out) << in;

  // A registered value is removed wherever it stands, once.
  add_secret("registered-77");
  EXPECT_EQ(scrub_text("Authorization: Bearer registered-77\ntoken=registered-77, x=registered-77"),
            "Authorization: Bearer [Filtered]\ntoken=[Filtered], x=[Filtered]");
  // Registered values inside a longer one leave no stray brackets behind.
  add_secret("at-registered-88");
  EXPECT_EQ(scrub_text("a Authorization: Bearer at-registered-88 and the refresh_token=registered-77 also {}"),
            "a Authorization: Bearer [Filtered] and the refresh_token=[Filtered] also {}");
  EXPECT_EQ(scrub_text("password: pass phrase registered-77 here, next"), "password: \"[Filtered]\", next");

  // Lines of any length are scrubbed, whatever letter case their keys take.
  const std::string padding(100'000, 'x');
  EXPECT_EQ(scrub_text(padding + " Token=abc123 " + padding), padding + " Token=\"[Filtered]\" " + padding);
  EXPECT_EQ(scrub_text(padding + " PASSWORD=hunter2"), padding + " PASSWORD=\"[Filtered]\"");
  EXPECT_EQ(scrub_text(padding + " Authorization: Token t-1\n"), padding + " Authorization: Token [Filtered]\n");
}

// Outside text need not be UTF-8; the report is still written, such bytes as U+FFFD.
TEST(CrashClient, TextThatIsNotUtf8IsWrittenLossily) {
  kelvaro::test::HttpRecorder server;
  auto dsn = parse_dsn(dsn_for(server));
  ASSERT_TRUE(dsn);
  auto client = make_client(*dsn, {.release = "Kelvaro@1.0.33", .pending_dir = {}});
  Scope scope;
  scope.tags["body"] = "tag \xff";
  scope.extras["reply"] = "extra \xfe";
  scope.attachments.push_back({"log\xff.txt", "text/plain", "raw \xff bytes\n"});
  std::string id;
  EXPECT_NO_THROW(id = client->capture_message("refresh failed: \xff\xc3", Level::Error, scope));
  ASSERT_TRUE(server.wait_for(1, 2s));
  const auto body = server.requests().at(0).body;
  EXPECT_NE(body.find("\"formatted\":\"refresh failed: \xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"body\":\"tag \xef\xbf\xbd\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"reply\":\"extra \xef\xbf\xbd\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"filename\":\"log\xef\xbf\xbd.txt\""), std::string::npos) << body;
}

TEST(CrashEvent, KindIsTheFirstExceptionTypeOrMessage) {
  Event e;
  EXPECT_EQ(event_kind(e), "message");
  e.exceptions = {{"", "x"}, {"panic", "y"}};
  EXPECT_EQ(event_kind(e), "");
  e.exceptions = {{"panic", "y"}};
  EXPECT_EQ(event_kind(e), "panic");
}

TEST(CrashClient, DeliversMessagesWithScopeAuditLineAndNoSecrets) {
  kelvaro::test::HttpRecorder server;
  auto dsn = parse_dsn(dsn_for(server));
  ASSERT_TRUE(dsn);
  auto client = make_client(*dsn, {.release = "Kelvaro@1.0.33", .pending_dir = {}});
  kelvaro::log::Capture capture;
  add_secret("tok-123");

  Scope scope;
  scope.tags["area"] = "sync";
  scope.extras["access_token"] = "tok-123";
  scope.extras["attempt"] = 3;
  scope.fingerprint = {"sync", "single_entry_bad_request"};
  scope.attachments.push_back({"Kelvaro.log", "text/plain", "GET /me Authorization: Bearer tok-123\nplain\n"});
  const auto t0 = std::chrono::steady_clock::now();
  const std::string id =
      client->capture_message("sync failed with token tok-123 refresh_token=tok-456", Level::Warning, scope);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "capturing must not wait on the network";
  ASSERT_TRUE(server.wait_for(1, 2s));
  ASSERT_TRUE(client->flush(2s));

  const auto audit = capture.messages("audit");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0], "SENTRY_EVENT id=" + id + " level=warning kind=message");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/1234567890123456/envelope/");
  EXPECT_NE(req.headers.at("x-sentry-auth").find("sentry_key=" + kKey), std::string::npos);
  EXPECT_NE(req.body.find(R"("release":"Kelvaro@1.0.33")"), std::string::npos);
  EXPECT_NE(req.body.find(R"("environment":"production")"), std::string::npos);
  EXPECT_NE(req.body.find(R"("level":"warning")"), std::string::npos);
  EXPECT_NE(req.body.find(R"("area":"sync")"), std::string::npos);
  EXPECT_NE(req.body.find(R"("attempt":3)"), std::string::npos);
  EXPECT_NE(req.body.find(R"("fingerprint":["sync","single_entry_bad_request"])"), std::string::npos);
  EXPECT_NE(req.body.find(R"("filename":"Kelvaro.log")"), std::string::npos);
  EXPECT_EQ(req.body.find("tok-123"), std::string::npos) << req.body;
  EXPECT_EQ(req.body.find("tok-456"), std::string::npos) << req.body;
}

TEST(CrashClient, UnreachableServiceDoesNotHoldTheCaller) {
  auto dsn = parse_dsn("http://" + kKey + "@127.0.0.1:1/1");
  ASSERT_TRUE(dsn);
  auto client = make_client(*dsn, {.release = "Kelvaro@1.0.33", .pending_dir = {}});
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto id = client->capture_message("offline", Level::Error);
      std::lock_guard lock(mu);
      ids.push_back(id);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(client->flush(5s));
}

// Reports take the proxy every other request of the program takes: HTTPS_PROXY (either case) for an https service,
// lower-case http_proxy for a plain one, else ALL_PROXY; upper-case HTTP_PROXY never, and NO_PROXY goes direct. An
// https service here is one nobody serves: the proxy's CONNECT line shows the way the report took.
TEST(CrashClient, ReportsGoThroughTheProxyOfTheStandardVariables) {
  kelvaro::test::HttpRecorder server;
  kelvaro::test::ConnectProxy proxy;
  struct Case {
    const char* variable;
    bool https;
    bool through_proxy;
    const char* no_proxy = nullptr;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", true, true}, {"https_proxy", true, true},   {"HTTP_PROXY", true, false},
      {"ALL_PROXY", true, true},   {"all_proxy", false, true},    {"HTTP_PROXY", false, false},
      {"http_proxy", false, true}, {"HTTPS_PROXY", false, false}, {"HTTPS_PROXY", true, false, "127.0.0.0/8"},
  };
  const std::string plain_line =
      "POST http://127.0.0.1:" + std::to_string(server.port()) + "/api/1234567890123456/envelope/ HTTP/1.1";
  std::size_t via_proxy = 0;
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + (c.https ? " for https" : " for http"));
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.emplace_back(name, std::nullopt);
    }
    env.emplace_back(c.variable, proxy.url());
    if (c.no_proxy != nullptr) env.emplace_back("NO_PROXY", c.no_proxy);
    kelvaro::test::ScopedEnv scoped(env);
    auto dsn = parse_dsn(c.https ? "https://" + kKey + "@127.0.0.1:1/1234567890123456" : dsn_for(server));
    ASSERT_TRUE(dsn);
    {
      auto client = make_client(*dsn, {.release = "Kelvaro@1.0.33", .pending_dir = {}});
      client->capture_message("through the proxy", Level::Error);
      ASSERT_TRUE(client->flush(5s));
    }
    if (!c.https) ++delivered;
    const auto lines = proxy.request_lines();
    if (c.through_proxy) {
      ASSERT_EQ(lines.size(), ++via_proxy);
      EXPECT_EQ(lines.back(), c.https ? "CONNECT 127.0.0.1:1 HTTP/1.1" : plain_line);
    } else {
      EXPECT_EQ(lines.size(), via_proxy);
    }
    // The recorder keeps a request only once it has answered it.
    ASSERT_TRUE(server.wait_for(delivered, 2s));
    EXPECT_EQ(server.requests().size(), delivered);
  }
}

// The fatal paths end the process, so they run in a child program started with posix_spawn: forking this
// process, which already runs threads, could leave the child stuck on a lock another thread held.
namespace {
int run_child(const std::vector<std::string>& args) {
  const char* child = std::getenv("KELVARO_CRASH_CHILD");
  if (child == nullptr) return -1;
  std::vector<std::string> all{child};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, child, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The same for a child that says "armed" on its stdout and then waits for a line on its stdin: `on_armed` runs in
// between, and the line is sent after it.
int run_child_on_cue(const std::vector<std::string>& args, const std::function<void()>& on_armed) {
  const char* child = std::getenv("KELVARO_CRASH_CHILD");
  if (child == nullptr) return -1;
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return -1;
  std::vector<std::string> all{child};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, child, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) return -1;
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos && ::read(from_child[0], &c, 1) == 1) said += c;
  if (said == "armed\n") on_armed();
  (void)::write(to_child[1], "\n", 1);
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}
}  // namespace

// The event of an envelope (its third line); null when it cannot be read.
nlohmann::json event_of(const std::string& envelope) {
  std::istringstream lines(envelope);
  std::string line;
  for (int i = 0; i < 3; ++i) std::getline(lines, line);
  const auto event = nlohmann::json::parse(line, nullptr, false);
  return event.is_discarded() ? nlohmann::json(nullptr) : event;
}

// The frames of the first exception of the event in an envelope.
nlohmann::json frames_of(const std::string& envelope) {
  const auto event = event_of(envelope);
  if (event.is_null()) return nullptr;
  return event["exception"]["values"][0]["stacktrace"]["frames"];
}

std::vector<std::string> functions_of(const nlohmann::json& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.contains("function")) out.push_back(f["function"]);
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(CrashFatal, TerminateIsDeliveredBeforeTheProcessEnds) {
  kelvaro::test::HttpRecorder server;
  const int status = run_child({dsn_for(server), "terminate"});
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  ASSERT_TRUE(server.wait_for(1, 2s));
  const auto body = server.requests().at(0).body;
  EXPECT_NE(body.find(R"("level":"fatal")"), std::string::npos);
  EXPECT_NE(body.find(R"("type":"panic","value":"unable to create thread with 8MiB stack",)"
                      R"("stacktrace":{"frames":[{"instruction_addr":"0x)"),
            std::string::npos)
      << body;
  // The thread that threw, down to the throw, and not the main thread waiting for it.
  const auto functions = functions_of(frames_of(body));
  EXPECT_TRUE(has(functions, "crash_child_worker_throws()")) << body;
  EXPECT_TRUE(has(functions, "__cxa_throw")) << body;
  EXPECT_FALSE(has(functions, "main")) << body;
}

TEST(CrashFatal, FatalSignalLeavesAReportThatTheNextStartSends) {
  kelvaro::test::HttpRecorder server;
  kelvaro::test::TempDir tmp;
  const auto pending = (tmp / "crash-reports").string();
  // The report is stamped when the signal comes, not when crash reporting was set up.
  std::optional<kelvaro::UtcTime> armed_at;
  int status =
      run_child_on_cue({dsn_for(server), "segv", pending}, [&] { armed_at = std::chrono::system_clock::now(); });
  ASSERT_TRUE(armed_at);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_EQ(server.requests().size(), 0u);

  // The next start sends it, writes its audit line and removes the file.
  status = run_child({dsn_for(server), "start", pending});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(server.wait_for(1, 2s));
  const auto body = server.requests().at(0).body;
  EXPECT_NE(body.find(R"("value":"fatal signal SIGSEGV","stacktrace":{"frames":[{"instruction_addr":"0x)"),
            std::string::npos)
      << body;
  EXPECT_TRUE(std::filesystem::is_empty(pending));
  const auto event = event_of(body);
  ASSERT_TRUE(event.is_object()) << body;
  const auto stamped = kelvaro::timefmt::parse_rfc3339(event.value("timestamp", ""));
  ASSERT_TRUE(stamped) << body;
  EXPECT_GE(*stamped, std::chrono::floor<std::chrono::microseconds>(*armed_at)) << event["timestamp"];
  EXPECT_LT(*stamped - *armed_at, 60s) << event["timestamp"];

  // Taken inside the handler, the stack is addresses with the module each lies in: the child's own code (the thread
  // that raised) and the C library it raised through.
  const auto frames = frames_of(body);
  ASSERT_TRUE(frames.is_array() && !frames.empty()) << body;
  const std::string child = std::filesystem::canonical(std::getenv("KELVARO_CRASH_CHILD")).string();
  bool in_child = false, in_libc = false;
  for (const auto& f : frames) {
    ASSERT_TRUE(f.contains("instruction_addr")) << f;
    EXPECT_TRUE(std::regex_match(f["instruction_addr"].get<std::string>(), std::regex("0x[0-9a-f]+"))) << f;
    if (!f.contains("package")) continue;
    EXPECT_TRUE(f.contains("image_addr")) << f;
    const std::string package = f["package"];
    in_child |= package == child;
    in_libc |= package.find("libc.so") != std::string::npos;
  }
  EXPECT_TRUE(in_child) << body;
  EXPECT_TRUE(in_libc) << body;
}
