#pragma once
// The screenshot actor: a random plan of moments in every 600 counted ticks of tracking, the closing shot after a
// Stop, the screen-recording permission flow, and `take_screenshot`, which captures every monitor and stores the
// files as `screenshots` rows of the running slot.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/crash/crash.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/events.hpp"
#include "screenshot/capture.hpp"

namespace kelvaro::screenshot {

inline constexpr std::uint64_t kChunkTicks = 600;
inline constexpr std::uint64_t kMaxShotsPerChunk = 10;
// A Stop after at least this many ticks of a chunk without a stored shot takes a closing shot.
inline constexpr std::uint64_t kClosingShotMinTicks = 30;

// The two tracking settings the actor reads.
struct ShotSettings {
  bool screenshots_enabled = true;
  std::uint64_t amount_of_screenshots_per_interval = 3;
};

// The reader of ActorInputs::settings over SharedTrackingSettings: copies the value under its lock at each tick.
inline std::function<ShotSettings()> shot_settings_from(SharedValue<TrackingSettings> shared) {
  return [shared] {
    const TrackingSettings s = shared.get();
    return ShotSettings{s.screenshots_enabled, s.amount_of_screenshots_per_interval};
  };
}

// Draws a whole number uniformly from [lo, hi] (both inclusive).
using RandomPick = std::function<std::uint64_t(std::uint64_t lo, std::uint64_t hi)>;
RandomPick default_random_pick();

// Offsets (ticks 1 … 599, ascending) of the shots of one chunk: min(count, 10) windows of 600 / n ticks, one
// uniform draw in each. Empty when disabled or count is 0. `reason` ("session", "rollover", "settings-change")
// only goes into the log lines.
std::vector<std::uint64_t> plan_from_settings(std::uint64_t count, bool enabled, std::string_view reason,
                                              const RandomPick& pick);

// One capture the actor asks for.
struct ShotRequest {
  std::string reason;  // "offset {}s" or "stop"
  std::int64_t slot_id = 0;
  bool closing = false;
  bool operator==(const ShotRequest&) const = default;
};

// The actor's state and its per-tick rules, without the runtime: the loop feeds it one tick at a time, takes the
// shots it returns (in order) and reports each scheduled shot that stored a row. Owned by one task.
class ShotScheduler {
 public:
  struct Deps {
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<shell::EventSink> events;        // may be null in tests that do not look
    std::shared_ptr<crash::CrashReporter> reporter;  // may be null
    RandomPick pick = default_random_pick();
  };
  explicit ShotScheduler(Deps deps);

  // The start-up steps: the log line, the trust check with its audit line, the first permission request.
  void start(const ShotSettings& settings);

  // One tick. `stop` is the ExplicitStopFlag (swapped back to false at a session start and end); `current_slot` is
  // the CurrentSlotCell's value, read only while tracking.
  std::vector<ShotRequest> tick(bool tracking, const ShotSettings& settings, std::optional<std::int64_t> current_slot,
                                const ExplicitStopFlag& stop);

  // True when the next tick has nothing to do unless a session has started by then: no session was counting at the
  // last tick, and the capture is trusted (no re-check is counting).
  bool resting() const { return !was_tracking_ && trusted_; }

  // A scheduled shot (not the closing one) stored at least one row.
  void shot_stored() { shot_taken_ = true; }

  // For tests.
  const std::vector<std::uint64_t>& plan() const { return plan_; }
  std::uint64_t chunk_counter() const { return chunk_counter_; }
  bool shot_taken() const { return shot_taken_; }
  bool trusted() const { return trusted_; }

 private:
  void request_access();
  // A fresh plan for the chunk that starts now; the log line starts with `log_lead`.
  void replan(const ShotSettings& settings, std::string_view reason, std::string_view log_lead);

  Deps deps_;
  std::uint64_t chunk_counter_ = 0;
  std::vector<std::uint64_t> plan_;
  std::size_t next_ = 0;
  bool planned_switch_ = false;
  std::uint64_t planned_count_ = 0;
  bool shot_taken_ = false;
  bool was_tracking_ = false;
  std::optional<std::int64_t> last_slot_;
  bool trusted_ = true;
  bool requested_ = false;
  bool capability_reported_ = false;
  std::uint64_t recheck_counter_ = 0;
};

// ---- storage --------------------------------------------------------------------------------------------------

// The rows side of storage (the database in the program, a fake in some tests). Any thread.
class ScreenshotRows {
 public:
  virtual ~ScreenshotRows() = default;
  // The latest non-break slot of the same profile as `slot_id` that started at or before `taken_at`.
  [[nodiscard]] virtual Result<std::optional<std::int64_t>> slot_at(const std::string& taken_at,
                                                                    std::int64_t slot_id) = 0;
  [[nodiscard]] virtual Result<void> insert(std::int64_t slot_id, const std::string& file_path,
                                            const std::string& taken_at, const std::string& client_screenshot_id) = 0;
  // Every `file_path` of the table (all rows, all profiles, any upload state).
  [[nodiscard]] virtual Result<std::vector<std::string>> all_file_paths() = 0;
};

// What take_screenshot needs besides the request.
struct StoreDeps {
  std::shared_ptr<ScreenCapture> capture;
  TrackingFlag tracking;
  // The active profile's `remote_id`; none when no profile is active.
  std::function<Result<std::optional<std::string>>()> current_profile;
  // The data directory ("…/io.kelvaro.app").
  std::function<Result<std::filesystem::path>()> data_dir;
  std::shared_ptr<ScreenshotRows> rows;
  std::shared_ptr<shell::EventSink> events;
  std::function<void()> wake_sync;  // SyncWakeSignal.notify_one
  std::shared_ptr<const Clock> clock = SystemClock::shared();
};

// "{data dir}/profiles/{remote_id}/screens"; an error for a `remote_id` that cannot be one path component.
[[nodiscard]] Result<std::filesystem::path> screens_dir(const std::filesystem::path& data_dir,
                                                        std::string_view remote_id);

// The whole of one capture request, synchronously: checks, directory, capture, blank and late frames, rows,
// "screenshot-taken" and the sync wake. True when at least one row was stored. Runs on the blocking pool.
bool take_screenshot_blocking(const ShotRequest& request, const StoreDeps& deps);

// Everything the actor is handed by set-up.
struct ActorInputs {
  std::shared_ptr<shell::EventSink> events;
  std::shared_ptr<crash::CrashReporter> reporter;
  TrackingFlag tracking;
  CurrentSlotCell current_slot;
  std::function<ShotSettings()> settings;  // a copy of SharedTrackingSettings' two fields
  ExplicitStopFlag explicit_stop;
  std::shared_ptr<rt::Notify> sync_wake;  // SyncWakeSignal
  std::shared_ptr<ScreenCapture> capture;
  // Storage: the active profile, the data directory and the rows (see StoreDeps).
  std::function<Result<std::optional<std::string>>()> current_profile;
  std::function<Result<std::filesystem::path>()> data_dir;
  std::shared_ptr<ScreenshotRows> rows;
  std::shared_ptr<const Clock> clock = SystemClock::shared();
  std::chrono::milliseconds tick = std::chrono::seconds(1);  // tests shorten it
  // Fired by the timer once a session starts counting. With it the actor sleeps through the ticks that have nothing
  // to do while nothing records; without it every tick runs.
  std::shared_ptr<rt::WaitSignal> tracking_started;
};

// One capture request on the blocking pool; true when at least one row was stored. Awaited by the actor.
rt::Task<bool> take_screenshot(ShotRequest request, const StoreDeps& deps);

// The actor: spawn it once on the runtime; it never ends.
rt::Task<void> screenshot_actor(ActorInputs inputs);

}  // namespace kelvaro::screenshot
