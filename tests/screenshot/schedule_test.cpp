// The screenshot plan and the actor's per-tick rules, driven tick by tick.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/base/log.hpp"
#include "screenshot/actor.hpp"

namespace kelvaro::screenshot {
namespace {

using Window = std::pair<std::uint64_t, std::uint64_t>;

// Records the window each draw was asked for and answers with a chosen point of it.
struct WindowRecorder {
  std::vector<Window> windows;
  RandomPick pick(std::function<std::uint64_t(std::uint64_t, std::uint64_t)> choose) {
    return [this, choose](std::uint64_t lo, std::uint64_t hi) {
      windows.emplace_back(lo, hi);
      return choose(lo, hi);
    };
  }
};

TEST(Plan, WindowsForEachCount) {
  struct Case {
    std::uint64_t count;
    std::vector<Window> expect;  // all windows, or first and last when the list is long
  } cases[] = {
      {1, {{1, 599}}},
      {2, {{1, 300}, {301, 599}}},
      {3, {{1, 200}, {201, 400}, {401, 599}}},
      {7, {{1, 85}, {511, 595}}},
      {9, {{1, 66}, {529, 594}}},
      {10, {{1, 60}, {541, 599}}},
      {25, {{1, 60}, {541, 599}}},
  };
  for (const auto& c : cases) {
    WindowRecorder rec;
    const auto plan = plan_from_settings(c.count, true, "session", rec.pick([](auto lo, auto) { return lo; }));
    const std::size_t n = std::min<std::uint64_t>(c.count, 10);
    ASSERT_EQ(plan.size(), n) << c.count;
    ASSERT_EQ(rec.windows.size(), n);
    if (c.expect.size() == n) {
      EXPECT_EQ(rec.windows, c.expect) << c.count;
    } else {
      EXPECT_EQ(rec.windows.front(), c.expect.front()) << c.count;
      EXPECT_EQ(rec.windows.back(), c.expect.back()) << c.count;
    }
  }
}

TEST(Plan, RandomOffsetsAscendWithinTheirWindows) {
  const RandomPick pick = default_random_pick();
  for (std::uint64_t count = 1; count <= 12; ++count) {
    for (int round = 0; round < 50; ++round) {
      const auto plan = plan_from_settings(count, true, "rollover", pick);
      const std::uint64_t n = std::min<std::uint64_t>(count, 10), w = 600 / n;
      ASSERT_EQ(plan.size(), n);
      for (std::uint64_t i = 0; i < n; ++i) {
        EXPECT_GE(plan[i], i * w + 1);
        EXPECT_LE(plan[i], std::min<std::uint64_t>((i + 1) * w, 599));
        if (i > 0) {
          EXPECT_GT(plan[i], plan[i - 1]);
        }
      }
    }
  }
}

TEST(Plan, NothingWhenDisabledOrZeroAndTheLineNamesTheReason) {
  log::Capture logs;
  const RandomPick pick = default_random_pick();
  EXPECT_TRUE(plan_from_settings(3, false, "session", pick).empty());
  EXPECT_TRUE(plan_from_settings(0, true, "settings-change", pick).empty());
  const auto lines = logs.messages("kelvaro_lib::screenshot::actor");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[screenshot] disabled by settings — no session shots planned",
                       "[screenshot] amountOfScreenshotsPerInterval=0 — no settings-change shots planned"}));
}

class FakeCapture final : public ScreenCapture {
 public:
  std::atomic<bool> trusted{true};
  std::atomic<int> trust_checks{0};
  std::atomic<int> requests{0};
  bool is_trusted() override {
    ++trust_checks;
    return trusted;
  }
  void request_access() override { ++requests; }
  std::vector<MonitorResult> capture(const std::filesystem::path&) override { return {}; }
};

// Drives a scheduler and records each shot with the chunk counter of its tick.
struct Driver {
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<test::FakeEventSink> events = std::make_shared<test::FakeEventSink>();
  std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
  ExplicitStopFlag stop;
  ShotSettings settings{true, 1};
  std::optional<std::int64_t> slot = 7;
  std::function<std::uint64_t(std::uint64_t, std::uint64_t)> choose = [](auto lo, auto) { return lo; };
  std::unique_ptr<ShotScheduler> s;
  std::vector<std::pair<std::uint64_t, ShotRequest>> shots;
  bool store_succeeds = true;

  void start(bool trusted = true) {
    capture->trusted = trusted;
    s = std::make_unique<ShotScheduler>(
        ShotScheduler::Deps{capture, events, reporter, [this](auto lo, auto hi) { return choose(lo, hi); }});
    s->start(settings);
  }
  void ticks(int n, bool tracking) {
    for (int i = 0; i < n; ++i) {
      for (auto& r : s->tick(tracking, settings, slot, stop)) {
        shots.emplace_back(s->chunk_counter(), r);
        if (!r.closing && store_succeeds) s->shot_stored();
      }
    }
  }
};

TEST(Scheduler, FirstTickIsOneAndTheRolloverTickTakesNoShot) {
  Driver d;
  d.settings = {true, 1};
  d.start();
  d.ticks(1, true);  // offset 1 is due on the session's first tick
  ASSERT_EQ(d.shots.size(), 1u);
  EXPECT_EQ(d.shots[0].first, 1u);
  EXPECT_EQ(d.shots[0].second, (ShotRequest{"offset 1s", 7, false}));
  d.ticks(598, true);
  EXPECT_EQ(d.s->chunk_counter(), 599u);
  d.ticks(1, true);  // the rollover tick: counter 0, a new plan, no shot
  EXPECT_EQ(d.s->chunk_counter(), 0u);
  EXPECT_EQ(d.shots.size(), 1u);
  d.ticks(1, true);
  ASSERT_EQ(d.shots.size(), 2u);
  EXPECT_EQ(d.shots[1].first, 1u);
}

TEST(Scheduler, ClosingShotConditions) {
  struct Case {
    const char* name;
    int ticks;              // tracking ticks before the session ends
    bool explicit_stop;     // a Stop command (else an idle or sleep pause)
    std::uint64_t shot_at;  // the one planned offset
    bool enabled;
    bool have_slot;
    bool expect_closing;
    const char* expect_line;  // a line that must be logged, or empty
  } cases[] = {
      {"stop at 29", 29, true, 599, true, true, false, ""},
      {"stop at 30", 30, true, 599, true, true, true,
       "[screenshot] stop-shot after 30s with no prior screenshot (slot 7)"},
      {"stop at 45, no shot yet", 45, true, 599, true, true, true, ""},
      {"stop at 45 after a stored shot at 30", 45, true, 30, true, true, false, ""},
      {"idle pause at 45", 45, false, 599, true, true, false,
       "[screenshot] stop-shot suppressed — idle/sleep transition (chunk_elapsed=45s)"},
      {"screenshots disabled", 45, true, 599, false, true, false, ""},
      {"no slot during the session", 40, true, 599, true, false, false,
       "[screenshot] stop-shot skipped — slot_id was not captured during session (chunk_elapsed=40s)"},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    Driver d;
    d.settings = {c.enabled, 1};
    d.slot = c.have_slot ? std::optional<std::int64_t>(7) : std::nullopt;
    const std::uint64_t at = c.shot_at;
    d.choose = [at](auto lo, auto hi) { return std::clamp(at, lo, hi); };
    d.start();
    d.ticks(c.ticks, true);
    d.stop.store(c.explicit_stop);
    const std::size_t before = d.shots.size();
    d.ticks(1, false);
    const bool closing = d.shots.size() > before;
    EXPECT_EQ(closing, c.expect_closing) << c.name;
    if (closing) {
      EXPECT_EQ(d.shots.back().second, (ShotRequest{"stop", 7, true})) << c.name;
    }
    EXPECT_FALSE(d.stop.load()) << c.name;  // the flag is always taken back
    EXPECT_TRUE(d.s->plan().empty()) << c.name;
    if (*c.expect_line) {
      const auto lines = logs.messages("kelvaro_lib::screenshot::actor");
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.expect_line), lines.end()) << c.name;
    }
  }
}

TEST(Scheduler, FailedScheduledShotKeepsTheClosingShotPossible) {
  Driver d;
  d.choose = [](auto lo, auto hi) { return std::clamp<std::uint64_t>(30, lo, hi); };
  d.store_succeeds = false;
  d.start();
  d.ticks(45, true);
  d.stop.store(true);
  d.ticks(1, false);
  ASSERT_EQ(d.shots.size(), 2u);
  EXPECT_TRUE(d.shots.back().second.closing);
}

TEST(Scheduler, LeftoverStopIsDiscardedAtSessionStartAndResumingPlansAfresh) {
  Driver d;
  d.choose = [](auto, auto hi) { return hi; };
  d.start();
  d.stop.store(true);  // from an earlier Stop that nobody took
  d.ticks(45, true);
  EXPECT_FALSE(d.stop.load());
  d.ticks(1, false);  // an idle pause: no closing shot
  EXPECT_TRUE(d.shots.empty());
  d.ticks(1, true);
  EXPECT_EQ(d.s->chunk_counter(), 1u);
  EXPECT_EQ(d.s->plan(), (std::vector<std::uint64_t>{599}));
}

TEST(Scheduler, NoSlotSkipsEachDueOffset) {
  log::Capture logs;
  Driver d;
  d.settings = {true, 2};
  d.slot = std::nullopt;
  d.start();
  d.ticks(301, true);
  EXPECT_TRUE(d.shots.empty());
  const auto lines = logs.messages("kelvaro_lib::screenshot::actor");
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const auto& l) { return l.rfind("[screenshot] skipping — no active slot_id at offset", 0) == 0; }),
            2);
}

TEST(Scheduler, SettingsChangeKeepsOnlyLaterOffsets) {
  // Off for 300 ticks, then 3 shots a chunk: of the new plan only offsets after 300 remain.
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::uint64_t, std::uint64_t)> choose;
    std::vector<std::uint64_t> remaining;
  } cases[] = {
      {"early draws", [](auto lo, auto) { return lo; }, {401}},
      {"late draws", [](auto, auto hi) { return hi; }, {400, 599}},
  };
  for (const auto& c : cases) {
    Driver d;
    d.settings = {false, 3};
    d.start();
    d.ticks(300, true);
    EXPECT_TRUE(d.s->plan().empty());
    d.choose = c.choose;
    d.settings = {true, 3};
    d.ticks(1, true);  // counter 301 on this tick
    EXPECT_EQ(d.s->plan(), c.remaining) << c.name;
    d.ticks(298, true);  // to the end of the chunk
    EXPECT_EQ(d.s->chunk_counter(), 599u);
    EXPECT_EQ(d.shots.size(), c.remaining.size()) << c.name;
    EXPECT_EQ(d.capture->requests.load(), 0);  // trusted: nothing is asked of the system
  }
}

TEST(Scheduler, TrustedCaptureWritesOneAuditLine) {
  log::Capture logs;
  Driver d;
  d.start(true);
  d.ticks(20, true);
  EXPECT_EQ(logs.messages("audit"), std::vector<std::string>{"SCREENSHOTS_STATUS granted"});
  EXPECT_TRUE(d.events->emitted().empty());
  EXPECT_EQ(d.capture->trust_checks.load(), 1);
}

TEST(Scheduler, PermissionFlowWhenCaptureIsNotTrusted) {
  log::Capture logs;
  Driver d;
  d.settings = {true, 3};
  d.start(false);
  EXPECT_EQ(logs.messages("audit"), std::vector<std::string>{"SCREENSHOTS_STATUS denied"});
  EXPECT_EQ(d.capture->requests.load(), 1);
  EXPECT_EQ(d.events->names(), std::vector<std::string>{"screen-recording-required"});

  d.ticks(3, false);  // not tracking: no capability line yet
  EXPECT_TRUE(d.reporter->messages().empty());
  d.ticks(5, true);
  const std::string capability =
      "CAPABILITY_UNAVAILABLE subject=SCREENSHOTS tracking=1 — the organization asked for it and this machine cannot "
      "provide it";
  EXPECT_EQ(logs.messages("audit"), (std::vector<std::string>{"SCREENSHOTS_STATUS denied", capability}));
  ASSERT_EQ(d.reporter->messages().size(), 1u);
  EXPECT_EQ(d.reporter->messages()[0].text, "Tracking with screenshots required but Screen Recording not permitted");
  EXPECT_EQ(d.reporter->messages()[0].level, crash::Level::Warning);
  // Scheduled shots are still handed on; take_screenshot skips them while not trusted.
  d.capture->trusted = true;
  d.ticks(10, true);
  EXPECT_TRUE(d.s->trusted());
  EXPECT_EQ(logs.messages("audit"),
            (std::vector<std::string>{"SCREENSHOTS_STATUS denied", capability, "SCREENSHOTS_STATUS needs_restart"}));
  EXPECT_EQ(d.events->names(),
            (std::vector<std::string>{"screen-recording-required", "screen-recording-needs-restart"}));
  const int checks = d.capture->trust_checks.load();
  d.ticks(100, true);
  EXPECT_EQ(d.capture->trust_checks.load(), checks);  // once trusted, never checked again
  EXPECT_EQ(d.capture->requests.load(), 1);
  EXPECT_EQ(d.reporter->messages().size(), 1u);
}

TEST(Scheduler, NoRequestWhileScreenshotsAreDisabledUntilTheyAreTurnedOn) {
  Driver d;
  d.settings = {false, 3};
  d.start(false);
  d.ticks(5, true);
  EXPECT_EQ(d.capture->requests.load(), 0);
  EXPECT_TRUE(d.reporter->messages().empty());
  d.settings = {true, 3};
  d.ticks(1, false);
  EXPECT_EQ(d.capture->requests.load(), 1);
  EXPECT_EQ(d.events->names(), std::vector<std::string>{"screen-recording-required"});
}

}  // namespace
}  // namespace kelvaro::screenshot
