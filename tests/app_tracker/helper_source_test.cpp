// HelperSampleSource against small shell scripts standing in for kelvaro-helper, on a test clock.
#include "app_tracker/helper_source.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::app_tracker {
namespace {

using namespace std::chrono_literals;

class HelperSourceTest : public ::testing::Test {
 protected:
  // Writes an executable script whose every start is counted in the file "starts".
  std::filesystem::path script(const std::string& body) {
    const auto path = dir_ / "helper.sh";
    std::ofstream(path) << "#!/bin/sh\necho started >> '" << (dir_ / "starts").string() << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  int starts() const {
    std::ifstream in(dir_ / "starts");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::unique_ptr<HelperSampleSource> source(const std::filesystem::path& path,
                                             std::chrono::milliseconds deadline = 5s) {
    HelperSampleSource::Options o;
    o.helper_path = path;
    o.clock = clock_;
    o.crash_message = [this](const std::string& m) { crash_messages_.push_back(m); };
    o.answer_deadline = deadline;
    return std::make_unique<HelperSampleSource>(o);
  }
  std::vector<std::string> died_lines() const {
    std::vector<std::string> out;
    for (auto& m : capture_.messages("kelvaro_lib::app_tracker::helper_source")) {
      if (m.starts_with("[helper] died")) out.push_back(m);
    }
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::vector<std::string> crash_messages_;
  log::Capture capture_;
};

constexpr const char* kGood = R"(while read l; do echo '{"v":1,"window":{"app":"Code","title":"main.cpp"}}'; done)";

TEST_F(HelperSourceTest, AGoodHelperIsStartedOnceAndReused) {
  auto s = source(script(kGood));
  for (int i = 0; i < 3; ++i) {
    auto r = s->sample();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, (OsSample{"Code", "main.cpp", std::nullopt}));
  }
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(s->failures(), 0u);
}

struct BadHelper {
  const char* name;
  const char* body;
  const char* reason;
};

TEST_F(HelperSourceTest, BadHelpersAreBuriedAndCounted) {
  const BadHelper cases[] = {
      {"silent", "while read l; do :; done", "no answer within the deadline"},
      {"garbage", "while read l; do echo 'not json'; done", "unusable answer"},
      {"wrong version", R"(while read l; do echo '{"v":2,"window":{"app":"a","title":"t"}}'; done)", "unusable answer"},
      {"neither window nor error", R"(while read l; do echo '{"v":1}'; done)", "unusable answer"},
      {"over-long line", "while read l; do head -c 70000 /dev/zero | tr '\\0' a; echo; done", "unusable answer"},
      {"closes its output", "exec >&-; while read l; do :; done", "stdout closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "starts");
    capture_.clear();
    // Only the silent helper needs the deadline to pass; the others get a generous one.
    auto s = source(script(c.body), std::string_view(c.reason) == "no answer within the deadline" ? 1500ms : 5s);
    EXPECT_FALSE(s->sample());
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->failures(), 1u);
    ASSERT_EQ(died_lines().size(), 1u);
    EXPECT_EQ(died_lines()[0], std::string("[helper] died after 0s (") + c.reason + ")");
    // The next sample starts a fresh helper at once (no pause below three failures).
    EXPECT_FALSE(s->sample());
    EXPECT_EQ(starts(), 2);
  }
}

TEST_F(HelperSourceTest, AHelperThatExitsAtOnceCountsEveryStart) {
  auto s = source(script("exit 0"));
  EXPECT_FALSE(s->sample());
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(s->failures(), 2u);
  EXPECT_EQ(starts(), 2);
  for (auto& line : died_lines()) {
    EXPECT_TRUE(line.ends_with("(pipe closed while asking)") || line.ends_with("(stdout closed)")) << line;
  }
}

TEST_F(HelperSourceTest, ThreeFailuresSendOneCrashMessageAndStartTheBackOff) {
  // The deadline leaves a loaded machine time to start the script (it counts its own starts).
  auto s = source(script("while read l; do :; done"), 1500ms);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->sample());
  ASSERT_EQ(crash_messages_.size(), 1u);
  EXPECT_EQ(crash_messages_[0], "OS-sampling helper failed 3 times in a row (no answer within the deadline)");
  EXPECT_EQ(starts(), 3);

  // Inside the pause: failing at once, no start, not counted.
  EXPECT_FALSE(s->sample());
  clock_->advance(4999ms);
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(s->failures(), 3u);

  // After 5 s a helper is started again; its failure is the fourth, pausing 10 s.
  clock_->advance(1ms);
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(starts(), 4);
  EXPECT_EQ(s->failures(), 4u);
  clock_->advance(9s);
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(starts(), 4);
  clock_->advance(1s);
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(starts(), 5);
  EXPECT_EQ(crash_messages_.size(), 1u);  // once per run of failures
}

TEST_F(HelperSourceTest, BackOffTable) {
  const std::pair<std::uint32_t, int> table[] = {{0, 0},  {1, 0},  {2, 0},  {3, 5},  {4, 10},
                                                 {5, 20}, {6, 40}, {7, 60}, {8, 60}, {UINT32_MAX, 60}};
  for (auto [failures, secs] : table) EXPECT_EQ(helper_backoff(failures).count(), secs) << failures;
}

TEST_F(HelperSourceTest, AGoodAnswerResetsTheCount) {
  // Answers only from the second start on: the first start exits at once.
  const std::string body = "if [ $(wc -l < '" + (dir_ / "starts").string() + "') -lt 2 ]; then exit 0; fi\n" + kGood;
  auto s = source(script(body));
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(s->failures(), 1u);
  EXPECT_TRUE(s->sample());
  EXPECT_EQ(s->failures(), 0u);
}

TEST_F(HelperSourceTest, AnErrorAnswerKeepsTheHelperAndTheCount) {
  auto s = source(script(R"(while read l; do echo '{"v":1,"error":"os"}'; done)"));
  EXPECT_FALSE(s->sample());
  const auto pid = s->pid();
  EXPECT_FALSE(s->sample());
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->pid(), pid);
  EXPECT_EQ(s->failures(), 0u);
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(died_lines().empty());
}

TEST_F(HelperSourceTest, AnswersWithCarriageReturnOrUnknownKeysAreRead) {
  auto s = source(script(
      R"(while read l; do printf '  {"v":1,"window":{"app":"A","title":"T"},"url":"https://x.org/p","new":1}  \r\n'; done)"));
  auto r = s->sample();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (OsSample{"A", "T", "https://x.org/p"}));
}

TEST_F(HelperSourceTest, AHelperThatLivedLongDiesAsTheFirstFailure) {
  // The first two starts exit at once; later ones stay and answer "os" (which neither counts nor resets).
  const std::string body = "if [ $(wc -l < '" + (dir_ / "starts").string() +
                           "') -lt 3 ]; then exit 0; fi\n"
                           R"(while read l; do echo '{"v":1,"error":"os"}'; done)";
  auto s = source(script(body));
  EXPECT_FALSE(s->sample());
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(s->failures(), 2u);
  EXPECT_FALSE(s->sample());  // third start: stays
  ASSERT_TRUE(s->running());
  EXPECT_EQ(s->failures(), 2u);
  clock_->advance(300s);
  ::kill(*s->pid(), SIGKILL);
  EXPECT_FALSE(s->sample());
  EXPECT_EQ(s->failures(), 1u);
  EXPECT_TRUE(crash_messages_.empty());
  EXPECT_TRUE(died_lines().back().starts_with("[helper] died after 300s (")) << died_lines().back();
}

TEST_F(HelperSourceTest, AnExecutableThatCannotStartIsCounted) {
  const auto not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "x";
  for (const auto& path : {dir_ / "missing", not_executable}) {
    auto s = source(path);
    EXPECT_FALSE(s->sample());
    EXPECT_EQ(s->failures(), 1u);
  }
  bool logged = false;
  for (auto& m : capture_.messages("kelvaro_lib::app_tracker::helper_source")) {
    logged = logged || m.starts_with("[helper] cannot start " + (dir_ / "missing").string() + ": ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kelvaro::app_tracker

namespace kelvaro::app_tracker {
namespace {

class FixedSource final : public SampleSource {
 public:
  SourceOutcome sample() override { return OsSample{"in-process", "t", std::nullopt}; }
};

TEST(SamplerChoice, TheHelperOnlyWhenAskedForExactlyAndPresent) {
  test::TempDir dir;
  test::TempDir with_helper;
  std::ofstream(with_helper / "kelvaro-helper")
      << "#!/bin/sh\n"
         R"(while read l; do echo '{"v":1,"window":{"app":"helper","title":"t"}}'; done)"
         "\n";
  ::chmod((with_helper / "kelvaro-helper").c_str(), 0755);
  struct Case {
    const char* env;  // null: unset
    const test::TempDir* dir;
    const char* app;
    const char* log;  // the os_sampler line, or empty for none
  };
  const std::string missing =
      "[app_tracker] helper requested but not found (" + (dir / "kelvaro-helper").string() + ") — sampling in process";
  const std::string found = "[app_tracker] sampling out of process: " + (with_helper / "kelvaro-helper").string();
  const Case cases[] = {
      {nullptr, &with_helper, "in-process", ""},    {"1 ", &with_helper, "in-process", ""},
      {"true", &with_helper, "in-process", ""},     {"1", &dir, "in-process", missing.c_str()},
      {"1", &with_helper, "helper", found.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    log::Capture capture;
    if (c.env) {
      ::setenv("KELVARO_OS_HELPER", c.env, 1);
    } else {
      ::unsetenv("KELVARO_OS_HELPER");
    }
    SamplerChoice choice;
    choice.executable_dir = c.dir->path();
    choice.in_process = [] { return std::make_unique<FixedSource>(); };
    auto sampler = spawn_sampler(choice);
    ASSERT_TRUE(sampler);
    auto r = sampler->sample_blocking();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->app_name, c.app);
    const auto lines = capture.messages("kelvaro_lib::app_tracker::os_sampler");
    if (*c.log == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }
  }
  ::unsetenv("KELVARO_OS_HELPER");
}

}  // namespace
}  // namespace kelvaro::app_tracker
