#pragma once
// The effective-settings fetch: the member's tracking settings in one organisation, converted into the program's
// TrackingSettings. The result is only handed back; caching it and publishing it are the caller's.
//
// Blocking: call from the runtime's blocking pool.
#include <string_view>

#include "api/models/settings.hpp"
#include "api/root.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::settings {

using models::settings::RemoteEffectiveTrackingSettings;
using models::settings::RemoteTrackingToggles;

// GET /organizations/{org_id}/members/settings/me with the bearer (own client: 30 s, default header). An org id
// that is not a UUID fails at once, sending nothing, with "Refusing to call
// /organizations/{orgId}/members/settings/me with invalid organization id '{org_id}'"; a refusal fails with
// "Failed to fetch member settings/me: {status} {reason}"; transport and decode failures carry the HTTP client's
// text.
[[nodiscard]] Result<RemoteEffectiveTrackingSettings> fetch_my_effective_settings(const ApiRoot& root,
                                                                                  std::string_view access_token,
                                                                                  std::string_view org_id);

// The fetch above, logged ("[settings] fetch failed: {}" at Warn, or "[settings] loaded effective settings from
// /members/settings/me" at Info) and converted.
[[nodiscard]] Result<TrackingSettings> get_effective_settings(const ApiRoot& root, std::string_view access_token,
                                                              std::string_view org_id);

}  // namespace kelvaro::api::settings
