#include "app_tracker/usage_store.hpp"

namespace kelvaro::app_tracker {

Result<void> DbUsageStore::insert(std::int64_t slot_id, const AppKey& key, const Accum& total) {
  auto written = pool_.with_connection([&](db::Connection& c) {
    return c.execute(
        "INSERT INTO app_usage (time_slot_id, app_name, window_title, url, duration_secs, started_at)\n"
        "               VALUES (?, ?, ?, ?, ?, ?)",
        slot_id, key.app_name, key.window_title, key.url, total.duration_secs, total.started_at);
  });
  if (!written) return fail(written.error());
  return {};
}

std::function<TrackerSettings()> settings_reader(SharedValue<TrackingSettings> shared) {
  return [shared] {
    return shared.with([](const TrackingSettings& s) {
      return TrackerSettings{s.app_tracking_enabled, s.full_url_tracking_enabled};
    });
  };
}

}  // namespace kelvaro::app_tracker
