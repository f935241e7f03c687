#include "commands/updates.hpp"

#include <atomic>

#include <fmt/format.h>

#include "app/quit.hpp"
#include "app/update_check.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::commands {
namespace {

constexpr std::string_view kUpdatesLog = "kelvaro_lib::app::commands";

// Released when the call ends without a restart.
struct InstallSlot {
  std::atomic<bool>& installing;
  bool held = false;
  explicit InstallSlot(std::atomic<bool>& flag) : installing(flag), held(!flag.exchange(true)) {}
  ~InstallSlot() {
    if (held) installing.store(false);
  }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
};

struct Checked {
  std::unique_ptr<app::UpdateChecker> checker;
  std::optional<std::string> version;
};

// Builds the updater and asks the feed, on the blocking pool.
rt::Task<tl::expected<Checked, std::string>> build_and_check(const app::AppHandle& app) {
  const std::shared_ptr<const app::UpdaterPlugin> plugin = app::updater_plugin(app);
  auto op = rt::run_blocking([&plugin]() -> tl::expected<Checked, std::string> {
    auto checker = plugin->build();
    if (!checker) return tl::unexpected(checker.error().message);
    auto found = (*checker)->check();
    if (!found) return tl::unexpected(found.error().message);
    return Checked{std::move(*checker), *found};
  });
  co_return co_await std::move(op);
}

}  // namespace

rt::Task<Answer> cmd_check_for_updates(Context ctx, NoArgs) {
  auto check = build_and_check(ctx.app);
  auto checked = co_await std::move(check);
  if (!checked) co_return tl::unexpected(checked.error());
  json::OrderedJson out;
  out["currentVersion"] = KELVARO_VERSION;
  out["updateAvailable"] = checked->version.has_value();
  out["newVersion"] = checked->version ? json::OrderedJson(*checked->version) : json::OrderedJson(nullptr);
  co_return out;
}

Answer cmd_get_pending_update(const Context& ctx, const NoArgs&) {
  auto pending = ctx.app.registry->pending_update.get();
  if (!pending) return json::OrderedJson(nullptr);
  auto version = pending->version.get();
  return version ? json::OrderedJson(*version) : json::OrderedJson(nullptr);
}

rt::Task<Answer> cmd_download_and_install(Context ctx, NoArgs) {
  const app::AppHandle& app = ctx.app;
  InstallSlot slot(app.registry->installing);
  if (!slot.held) co_return tl::unexpected(std::string(kInstallRunningText));
  auto check = build_and_check(app);
  auto checked = co_await std::move(check);
  if (!checked) co_return tl::unexpected(checked.error());
  if (!checked->version) co_return json::OrderedJson(nullptr);
  log::info(kUpdatesLog, "[updater] downloading update {}", log::escape(*checked->version));

  app::UpdateChecker& checker = *checked->checker;
  shell::EventSink* events = app.events;
  auto install = rt::run_blocking([&checker, events] {
    std::uint64_t downloaded = 0;
    return checker.download_and_install(
        [&](std::uint64_t chunk, std::uint64_t total) {
          downloaded += chunk;
          json::OrderedJson progress;
          progress["downloaded"] = downloaded;
          progress["total"] = total;
          if (events) (void)events->emit_all("update-progress", progress);
        },
        [] { log::info(kUpdatesLog, "[updater] download complete, installing"); });
  });
  auto installed = co_await std::move(install);
  if (!installed) {
    if (app.reporter)
      (void)app.reporter->capture_message(fmt::format("Update install failed: {}", installed.error().message),
                                          crash::Level::Error);
    co_return tl::unexpected(installed.error().message);
  }
  log::info(kUpdatesLog, "[updater] update installed — restarting");
  // The session's time up to now is stored before the process is replaced, within the same bound as a quit.
  if (auto timer = app.registry->timer.get()) {
    auto stop = app::stop_running_session(*timer);
    (void)co_await std::move(stop);
  }
  app.lifecycle->restart();
  co_return json::OrderedJson(nullptr);
}

}  // namespace kelvaro::commands
