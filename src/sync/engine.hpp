#pragma once
// What the sync engine holds for one run of the program, and the values one cycle works with. The sync actor builds
// one Engine; every step of a cycle gets it together with the cycle's own values. The steps block (server calls,
// database, files): they run on the runtime's blocking pool, one cycle at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/sync.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "network/snapshot.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "sync/batch_build.hpp"
#include "sync/net.hpp"
#include "sync/settle.hpp"
#include "sync/store.hpp"
#include "sync/target.hpp"

namespace kelvaro::sync {

// Serialises the engine's token refreshes (SyncRefreshLock). Taken before the refresh state and the rotation lock.
using SyncRefreshLock = std::shared_ptr<std::mutex>;

struct TokenRefreshState {
  std::uint32_t consecutive_failures = 0;
  std::optional<MonoTime> last_failure_at;  // on the engine clock's monotonic time
  // The refresh token in use when the pause began: a sign-in brings another one, which ends the pause.
  std::string paused_refresh_token;
  // The lifetime of the access token the last refresh brought, when the server told it.
  std::optional<std::int64_t> token_lifetime_secs;
};

// What carries over from cycle to cycle within one run; a new run starts afresh.
struct EngineState {
  std::mutex refresh_mu;  // held only for short reads and updates
  TokenRefreshState refresh;
  std::mutex held_mu;
  std::map<std::int64_t, timefmt::DayKey> held_release;  // profile id -> local day of the last release of held slots
  std::atomic<std::int64_t> last_network_refresh_secs{0};
  std::mutex slots_mu;
  std::map<std::int64_t, MonoTime> deferred_until;  // slot id -> when a slot in a locked period is tried again
  std::set<std::int64_t> unanswered;                // slots posted this run whose reply never came
};

// The installation's device id; asked for at the start of every cycle (a failure fails that cycle only).
using DeviceIdSource = std::function<Result<std::string>()>;

// What the engine reaches of the running program. Whoever starts the engine hands it in, so the engine needs
// nothing of the application above it.
struct EngineHost {
  SyncOutlets outlets;  // events to all windows, crash reports
  std::shared_ptr<const Clock> clock{};
  std::filesystem::path data_dir{};  // holds the profiles' screenshot folders, which the cleanup sweeps
  DeviceIdSource device_id;
};

struct Engine {
  Engine(EngineHost host_, SyncNetHandle net_, db::Pool pool_, std::shared_ptr<const api::ApiClient> client_,
         network::NetworkSnapshotCell snapshot_ = {})
      : host(std::move(host_)),
        net(std::move(net_)),
        pool(std::move(pool_)),
        client(std::move(client_)),
        snapshot(std::move(snapshot_)) {}

  EngineHost host;
  SyncNetHandle net;
  db::Pool pool;
  std::shared_ptr<const api::ApiClient> client;  // the engine's own client: 30 s, default header
  SyncRefreshLock refresh_lock = std::make_shared<std::mutex>();
  network::NetworkSnapshotCell snapshot;
  std::shared_ptr<EngineState> state = std::make_shared<EngineState>();

  // Sends to all windows; a failed emit is ignored.
  void emit(std::string_view event, const json::OrderedJson& payload = nullptr) const;
  std::int64_t now_secs() const;
};

// The values of the running cycle. `token` is the access token in use: a step that refreshes replaces it, and every
// later call of the cycle takes the replacement.
struct Cycle {
  const Engine& engine;
  api::sync::SyncClientContext context;
  std::string token;
  std::int64_t profile_id = 0;
  // Notes and idle periods the server took (or had already) during the cycle.
  std::uint32_t uploaded = 0;
};

}  // namespace kelvaro::sync
