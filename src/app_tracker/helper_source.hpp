#pragma once
// The sample source that asks kelvaro-helper: it keeps the helper running as a child process with piped standard
// input and output and writes one request line per sample. A helper that misbehaves is killed ("buried"), counted,
// and restarted with back-off; the third failure in a row sends one crash-report message.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_tracker/os_sampler.hpp"
#include "platform/base/clock.hpp"

namespace kelvaro::app_tracker {

// Sends one message at warning level through the crash-report client.
using CrashMessage = std::function<void(const std::string& message)>;

inline constexpr std::chrono::milliseconds kHelperAnswerDeadline{2000};

// Pause before the next start after `failures` consecutive failures: none below 3, then 5 s doubling up to 60 s.
std::chrono::seconds helper_backoff(std::uint32_t failures);

// Ignores SIGPIPE for the whole process, so a write to a helper that has gone fails with EPIPE instead of ending
// the program. Idempotent.
void ignore_sigpipe();

class HelperSampleSource final : public SampleSource {
 public:
  struct Options {
    std::filesystem::path helper_path;
    std::shared_ptr<const Clock> clock;  // monotonic time of the back-off and of a helper's life time
    CrashMessage crash_message;          // empty: failures are only logged
    std::chrono::milliseconds answer_deadline = kHelperAnswerDeadline;
  };
  explicit HelperSampleSource(Options options);
  // Closes the pipes to a running helper, which then sees the end of its input and exits.
  ~HelperSampleSource() override;
  HelperSampleSource(const HelperSampleSource&) = delete;
  HelperSampleSource& operator=(const HelperSampleSource&) = delete;

  SourceOutcome sample() override;

  // For tests: the consecutive failures and whether a helper runs.
  std::uint32_t failures() const { return failures_; }
  bool running() const { return running_ != nullptr; }
  std::optional<pid_t> pid() const;

 private:
  struct Running;
  bool spawn();
  void bury(const std::string& reason);
  void record_failure(const std::string& reason);

  Options options_;
  std::unique_ptr<Running> running_;
  std::optional<MonoTime> retry_after_;
  std::uint32_t failures_ = 0;
};

// The choice of source, made once when the application tracker starts: the helper only when KELVARO_OS_HELPER is
// exactly "1" and a file "kelvaro-helper" lies beside the running executable; otherwise in process.
struct SamplerChoice {
  std::shared_ptr<const Clock> clock{};  // SystemClock when null
  // Where a sample that throws and a helper that keeps failing are reported (null: only logged).
  std::shared_ptr<crash::CrashReporter> reporter{};
  CrashMessage crash_message{};  // empty: a Warning to `reporter`
  // Where to look for the helper; empty means the directory of the running executable.
  std::optional<std::filesystem::path> executable_dir{};
  // Builds the in-process source; empty means RealSampleSource.
  OsSampler::MakeSource in_process{};
};
std::optional<OsSampler> spawn_sampler(SamplerChoice choice);

}  // namespace kelvaro::app_tracker
