#pragma once
// The application usage tracker: every 5 s, while a work session is counted and a slot is open, takes one
// foreground-window sample and adds 5 s to the usage total of its (application, title, address); the totals become
// app_usage rows of the open slot every 12 recorded samples, when the timer asks before it finalizes a slot, and
// when the open slot changes. It also publishes the foreground application in ActiveAppCell.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app_tracker/helper_source.hpp"
#include "app_tracker/models.hpp"
#include "app_tracker/os_sampler.hpp"
#include "models/activity_state.hpp"
#include "models/shared_cells.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::app_tracker {

struct Accum {
  std::string started_at;  // UTC time of the first sample counted, full RFC 3339 form
  std::int64_t duration_secs = 0;
};

using UsageMap = std::unordered_map<AppKey, Accum, AppKeyHash>;

// Writes one app_usage row. The real one runs one INSERT on the database pool.
class UsageStore {
 public:
  virtual ~UsageStore() = default;
  [[nodiscard]] virtual Result<void> insert(std::int64_t slot_id, const AppKey& key, const Accum& total) = 0;
};

// Writes the map's totals as rows of `slot_id`, one statement each; removes each total written. True when nothing
// is left unwritten.
bool flush(UsageStore& store, UsageMap& map, std::int64_t slot_id);

// The two tracking settings the tracker reads at each pass.
struct TrackerSettings {
  bool app_tracking_enabled = true;
  bool full_url_tracking_enabled = false;
};

// The tracker's passes as plain steps, driven by app_tracker_actor's loop (and by tests directly).
class AppTracker {
 public:
  struct Inputs {
    std::shared_ptr<UsageStore> store;
    TrackingFlag tracking;
    CurrentSlotCell slot;
    std::function<TrackerSettings()> settings;  // lock, copy, unlock
    ActiveAppCell active_app;
    models::Cell<std::uint64_t> last_activity;
    std::shared_ptr<const Clock> clock;
  };
  explicit AppTracker(Inputs inputs);

  struct PassStart {
    bool wake_flush_done = false;  // wake every waiter of the flush-done signal now
    bool take_sample = false;      // take one sample and hand it to finish_pass
  };
  // Steps before the sample: the alive line, a slot change, a flush request, the settings switch.
  PassStart begin_pass(bool flush_requested);
  // Steps after the sample: own window, input check, the usage total, the periodic flush.
  void finish_pass(const SampleOutcome& sample);

  const UsageMap& map() const { return map_; }
  std::uint32_t recorded() const { return recorded_; }

 private:
  Inputs in_;
  UsageMap map_;
  std::optional<std::int64_t> prev_slot_;
  std::optional<std::int64_t> slot_;  // of the current pass
  std::uint32_t recorded_ = 0;
  bool tracking_enabled_ = true;
  bool full_urls_ = false;
  std::uint32_t failures_ = 0;
  std::uint64_t passes_ = 0;
  std::optional<std::pair<bool, std::optional<std::int64_t>>> last_alive_;
};

// AppUsageFlushRequest (one stored permit, from the timer) and AppUsageFlushDone (wakes the timer's waiter).
using AppUsageFlushRequest = std::shared_ptr<rt::Notify>;
using AppUsageFlushDone = std::shared_ptr<rt::WaitSignal>;

struct AppTrackerActorInputs {
  AppTracker::Inputs tracker;
  AppUsageFlushRequest flush_request;
  AppUsageFlushDone flush_done;
  SamplerChoice sampler;  // in process or through kelvaro-helper, decided once at start
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
};

// The task: logs "[app_tracker] actor started", creates the sampler once, then runs a pass at every 5 s tick (the
// first at once, missed ticks skipped) and at every flush request, whichever comes first. Never ends.
rt::Task<void> app_tracker_actor(AppTrackerActorInputs inputs);

}  // namespace kelvaro::app_tracker
