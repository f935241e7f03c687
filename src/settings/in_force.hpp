#pragma once
// The tracking settings in force: fetched from the server for one organisation, cached for the next start, put in
// force and logged. Every place that brings settings into force (the periodic refresher, the settings commands,
// sign-in, the realtime socket) goes through bring_into_force and passes what it does when the server cannot give
// them. Each cell is locked only to copy or replace its value.
//
// Blocking (network and store): call from the runtime's blocking pool.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/root.hpp"
#include "db/models/user.hpp"
#include "db/pool.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::settings {

// The member's effective settings in one organisation.
using Fetch = std::function<Result<TrackingSettings>(const std::string& access_token, const std::string& org_id,
                                                     const std::optional<std::string>& member_id)>;
// The server's effective-settings call under `root`.
Fetch effective_settings_fetch(api::ApiRoot root);

// Where fresh settings come from and where they are cached.
struct Source {
  db::Pool pool;
  Fetch fetch;
  std::optional<SharedFlag> tracking;  // for the cache's audit lines; none reads as not tracking
  std::shared_ptr<const Clock> clock;  // the cache's fetch time
};

// The cells that hold the settings in force and their organisation. A cell left out (not registered yet, or one
// the caller does not move) is left alone.
struct InForce {
  std::optional<SharedValue<TrackingSettings>> settings;
  std::optional<SharedValue<std::optional<std::string>>> org_id;
};

// The one line that says which settings came into force; its wording is the occasion's.
enum class Occasion {
  Periodic,   // "[settings] screenshot interval: fixed 10min, amount: ..."
  SignIn,     // "[settings] screenshot interval: fixed 10min, screenshots_per_interval: ..."
  Refreshed,  // "[settings] refreshed for org {} — screenshot: fixed 10min, amount: ..."
  Applied,    // "[settings] applied for org {} — screenshot: fixed 10min, amount: ..."
  Pushed,     // "[realtime] applied — idle={}s, screenshot=fixed 10min, amount={}, ..."
};
void log_in_force(std::string_view target, Occasion occasion, std::string_view org_id, const TrackingSettings& s);

// The cached settings of the user in `org_id`; none when none are cached or the read fails.
std::optional<TrackingSettings> cached(const db::Pool& pool, std::int64_t user_id, std::string_view org_id);

// The user's settings in `org_id`, stored in the cache on the way (a failed cache write is passed over: it only
// costs the next start its cached value). The fetch's error otherwise, with nothing stored.
[[nodiscard]] Result<TrackingSettings> fetch_and_cache(const Source& source, const db::User& user,
                                                       const std::string& org_id);

// What a caller puts in force when the fetch failed (it logs the failure its own way); none changes nothing.
using Fallback = std::function<std::optional<TrackingSettings>(const Error& fetch_error)>;

// fetch_and_cache, or on failure the caller's fallback; then the occasion's line under `log_target`, and the
// settings go into force: the settings first, then the organisation, so that a reader who sees the new
// organisation also sees its settings. The settings put in force, or the fetch's error when nothing changed.
[[nodiscard]] Result<TrackingSettings> bring_into_force(const Source& source, const InForce& cells,
                                                        const db::User& user, const std::string& org_id,
                                                        std::string_view log_target, Occasion occasion,
                                                        const Fallback& fallback = {});

}  // namespace kelvaro::settings
