#pragma once
// What every page command is given besides its arguments: the application handle, the server root of this process,
// the hook that starts the tracking half once consent is on record, and how long a timer command may wait for the
// timer. Set-up's program fills it in, so the commands need nothing of the program itself.
#include <chrono>
#include <functional>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "db/pool.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::commands {

inline constexpr auto kTimerSendLimit = std::chrono::seconds(5);

struct Context {
  app::AppHandle app;
  // The server root the account, settings and project commands talk to.
  std::function<Result<api::ApiRoot>()> api_root;
  // After the accept command stored the consent: runs the tracking half on the UI thread (once).
  std::function<void()> after_consent;
  // How long a timer command waits for room in the timer's queue before it answers that the timer is busy.
  rt::Duration timer_send_limit = kTimerSendLimit;
};

inline constexpr std::string_view kNoDatabaseText = "the database is not open yet";

// The registered store; kNoDatabaseText before set-up opened it.
[[nodiscard]] inline Result<db::Pool> store_of(const Context& ctx) {
  auto pool = ctx.app.registry->pool.get();
  if (!pool) return fail(std::string(kNoDatabaseText));
  return *pool;
}

struct StoreAndServer {
  db::Pool pool;
  api::ApiRoot root;
};

// The store and the server root, for the bodies of the account, project and settings commands: the store's absence
// is said first, then the root's own failure.
[[nodiscard]] inline Result<StoreAndServer> store_and_server(const Context& ctx) {
  KELVARO_TRY(pool, store_of(ctx));
  KELVARO_TRY(root, ctx.api_root());
  return StoreAndServer{std::move(pool), std::move(root)};
}

}  // namespace kelvaro::commands
