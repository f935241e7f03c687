#include "platform/base/audit.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"

namespace kelvaro::audit {
namespace {

struct FormatCase {
  const char* name;
  std::function<void()> write;
  log::Level level;
  const char* message;
};

class AuditFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AuditFormats, WritesOneRecordWithTargetLevelAndText) {
  const FormatCase& c = GetParam();
  log::Capture cap;
  c.write();
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "audit");
  EXPECT_EQ(records[0].level, c.level);
  EXPECT_EQ(records[0].message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Records, AuditFormats,
    ::testing::Values(
        FormatCase{"Transition", [] { transition(kChunkRollover, AuditActor::System); }, log::Level::Info,
                   "CHUNK_ROLLOVER by [SYSTEM]"},
        FormatCase{"TransitionActors", [] { transition(kStopTracking, AuditActor::Break); }, log::Level::Info,
                   "STOP_TRACKING by [BREAK]"},
        FormatCase{"IdleDetected", [] { idle_detected(300, 301, "PROMPT", 42); }, log::Level::Info,
                   "IDLE_DETECTED threshold=300s idle=301s mode=PROMPT active_seconds=42"},
        FormatCase{"IdleAnswer", [] { idle_answer(IdleDecision::Keep, 95, 12); }, log::Level::Info,
                   "IDLE_ANSWER decision=KEEP idle_duration=95s response_latency=12s"},
        FormatCase{"SleepNegativeGap", [] { sleep_detected(-5); }, log::Level::Info,
                   "SLEEP_DETECTED gap=0s by [SLEEP]"},
        FormatCase{"StartRefused", [] { start_refused("NOT_ALLOWED"); }, log::Level::Info,
                   "START_REFUSED reason=NOT_ALLOWED"},
        FormatCase{"PolicyStopped", [] { policy_stopped("DAILY_LIMIT_REACHED"); }, log::Level::Info,
                   "POLICY_STOPPED_TRACKING reason=DAILY_LIMIT_REACHED"},
        FormatCase{"CrashEvent", [] { crash_report_event("abc", "error", "panic"); }, log::Level::Info,
                   "SENTRY_EVENT id=abc level=error kind=panic"},
        FormatCase{"Permission", [] { permission_status("SCREENSHOTS", PermissionState::NeedsRestart); },
                   log::Level::Info, "SCREENSHOTS_STATUS needs_restart"},
        FormatCase{"Capability", [] { capability_unavailable("SCREENSHOTS", true); }, log::Level::Warn,
                   "CAPABILITY_UNAVAILABLE subject=SCREENSHOTS tracking=1 \u2014 the organization asked for it and "
                   "this machine cannot provide it"},
        FormatCase{"SettingsChanged", [] { settings_changed("idle_timeout_seconds", "300", "600", false); },
                   log::Level::Info, "SETTINGS_CHANGED idle_timeout_seconds 300 -> 600 while_tracking=0"},
        FormatCase{"WorkAbandoned", [] { work_abandoned(3, 1800); }, log::Level::Error,
                   "WORK_ABANDONED slots=3 seconds=1800"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelvaro::audit
