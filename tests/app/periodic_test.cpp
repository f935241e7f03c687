// Phases and the fixed-grid schedule of the periodic jobs.
#include "app/periodic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manual_sleeper.hpp"
#include "test_clock.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

TEST(Phase, FollowsFnv1aOfTheText) {
  struct Case {
    std::string text;
    std::chrono::seconds period;
    std::chrono::seconds phase;
  };
  const Case cases[] = {
      {"/data", 300s, 38s},
      {"projects:/data", 1800s, 760s},
      {"", 300s, 137s},
      {"projects:", 1800s, 639s},
  };
  for (const auto& c : cases) EXPECT_EQ(app::phase_of(c.text, c.period), c.phase) << '"' << c.text << '"';
  // The published test vectors of the hash itself.
  EXPECT_EQ(app::fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(app::fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(PeriodicSchedule, KeepsItsGridAndSkipsMissedTicks) {
  const MonoTime t0{std::chrono::hours(5)};
  struct Case {
    const char* what;
    std::vector<std::chrono::seconds> fired_at;  // when each tick was taken, from t0
    std::chrono::seconds next_due;               // due time after them, from t0
  };
  const Case cases[] = {
      {"on time", {0s, 1800s, 3600s}, 5400s},
      {"late by less than a period: next on the grid", {0s, 2000s}, 3600s},
      {"late by more than a period: the missed ones are dropped", {0s, 4000s}, 5400s},
      {"late exactly onto a grid point", {0s, 3600s}, 5400s},
  };
  for (const auto& c : cases) {
    app::PeriodicSchedule s(t0, 1800s);
    for (auto at : c.fired_at) {
      ASSERT_GE(t0 + at, s.due()) << c.what;
      s.fire(t0 + at);
    }
    EXPECT_EQ(s.due(), t0 + c.next_due) << c.what;
  }
}

class Periodic : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<test::ManualSleeper> sleeper = std::make_shared<test::ManualSleeper>(clock);
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, double>> passes;  // tick number, test-clock seconds
  rt::Runtime runtime{2, 2};

  std::function<rt::Task<void>(std::uint64_t)> recorder(std::function<void(std::uint64_t)> extra = {}) {
    return [this, extra](std::uint64_t n) -> rt::Task<void> {
      {
        std::lock_guard lock(mu);
        passes.emplace_back(n, sleeper->elapsed());
      }
      if (extra) extra(n);
      co_return;
    };
  }
  std::vector<std::pair<std::uint64_t, double>> taken() {
    std::lock_guard lock(mu);
    return passes;
  }
};

TEST_F(Periodic, WaitsThePhaseThenTicksAtOnceAndEveryPeriod) {
  runtime.spawn(app::run_periodic("test loop", sleeper, 38s, 300s, recorder()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(4));
  EXPECT_THAT(taken(), ElementsAre(std::pair<std::uint64_t, double>{0, 38}, std::pair<std::uint64_t, double>{1, 338},
                                   std::pair<std::uint64_t, double>{2, 638}));
  EXPECT_THAT(sleeper->requested(), ElementsAre(38, 338, 638, 938));
}

TEST_F(Periodic, APassThatOverrunsIsFollowedByOneTickAtOnceThenTheGrid) {
  // The first pass lasts 2000 s, past the tick due at 1800 s.
  runtime.spawn(app::run_periodic("test loop", sleeper, 0s, 1800s, recorder([this](std::uint64_t n) {
                                    if (n == 0) clock->advance(2000s);
                                  })));
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(2));
  EXPECT_THAT(taken(), ElementsAre(std::pair<std::uint64_t, double>{0, 0}, std::pair<std::uint64_t, double>{1, 2000},
                                   std::pair<std::uint64_t, double>{2, 3600}));
  EXPECT_THAT(sleeper->requested(), ElementsAre(3600, 5400));
}

// The loop of the refreshers and the update check outlives a pass that throws.
TEST_F(Periodic, APassThatThrowsEndsOnlyThatPass) {
  runtime.spawn(app::run_periodic("test loop", sleeper, 0s, 300s, recorder([](std::uint64_t n) {
                                    if (n < 2) throw std::runtime_error("server said no");
                                  })));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(4));
  EXPECT_THAT(taken(), ElementsAre(std::pair<std::uint64_t, double>{0, 0}, std::pair<std::uint64_t, double>{1, 300},
                                   std::pair<std::uint64_t, double>{2, 600}, std::pair<std::uint64_t, double>{3, 900}));
}

}  // namespace
