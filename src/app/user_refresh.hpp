#pragma once
// Keeps the stored profile of the signed-in user in step with the server's user record.
#include <cstdint>
#include <optional>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "db/pool.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::app {

// Fetches the signed-in user's record and stores a changed name, e-mail address, avatar or role, then emits
// "user-updated" (payload null) to all windows. A refused access token (HTTP 401) rotates the token pair once under
// the rotation lock, reusing a pair another path stored meanwhile, and fetches again; there is no second rotation.
// Nobody signed in: success without effect. A record of another user is ignored (Warn, success). Errors carry the
// store's or the server's text unchanged.
// Blocking (store and network): call from the runtime's blocking pool. The profile refresher and the page command
// may run it at the same time.
[[nodiscard]] Result<void> refresh_current_user(const AppHandle& app, const db::Pool& pool, const api::ApiRoot& root);

}  // namespace kelvaro::app
