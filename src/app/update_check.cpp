#include "app/update_check.hpp"

#include <limits>
#include <mutex>

#include "platform/base/log.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::app {

namespace {

constexpr std::string_view kUpdateCheckLog = "kelvaro_lib::app::update_check";

class RealChecker final : public UpdateChecker {
 public:
  explicit RealChecker(updater::Updater u) : updater_(std::move(u)) {}
  Result<std::optional<std::string>> check() override {
    auto release = updater_.check();
    if (!release) return fail(release.error());
    offered_ = *release;
    if (!*release) return std::optional<std::string>{};
    return std::optional<std::string>((*release)->version);
  }
  Result<void> download_and_install(const ChunkFn& on_chunk, const std::function<void()>& on_finish) override {
    if (!offered_) return fail("no update is offered");
    // The updater reports the running total; the callers want each chunk's length.
    std::uint64_t seen = 0;
    return updater_.download_and_install(
        *offered_,
        [&](std::uint64_t downloaded, std::uint64_t total) {
          const std::uint64_t chunk = downloaded >= seen ? downloaded - seen : 0;
          seen = downloaded;
          if (on_chunk && chunk > 0) on_chunk(chunk, total);
        },
        on_finish);
  }

 private:
  updater::Updater updater_;
  std::optional<updater::Release> offered_;
};

class RealPlugin final : public UpdaterPlugin {
 public:
  RealPlugin(updater::UpdaterConfig config, std::string version, std::filesystem::path target)
      : config_(std::move(config)), version_(std::move(version)), target_(std::move(target)) {}
  Result<std::unique_ptr<UpdateChecker>> build() const override {
    auto u = updater::Updater::build(config_, version_, target_);
    if (!u) return fail(u.error());
    return std::unique_ptr<UpdateChecker>(std::make_unique<RealChecker>(std::move(*u)));
  }

 private:
  updater::UpdaterConfig config_;
  std::string version_;
  std::filesystem::path target_;
};

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

Result<void> UpdateChecker::download_and_install(const ChunkFn&, const std::function<void()>&) {
  return fail("this updater cannot install updates");
}

std::shared_ptr<UpdaterPlugin> make_updater_plugin(updater::UpdaterConfig config, std::string current_version,
                                                   std::filesystem::path install_target) {
  return std::make_shared<RealPlugin>(std::move(config), std::move(current_version), std::move(install_target));
}

std::shared_ptr<const UpdaterPlugin> updater_plugin(const AppHandle& app) {
  if (app.updater) return app.updater;
  return make_updater_plugin({});
}

rt::Task<void> check_for_updates(AppHandle app, PendingUpdateState pending, std::string trigger) {
  pending.last_check_secs->store(timefmt::unix_seconds(app.clock->utc_now()), std::memory_order_relaxed);
  log::info(kUpdateCheckLog, "[updater] checking for updates (trigger={})", trigger);

  struct Outcome {
    enum class Kind { InitError, CheckError, UpToDate, Found } kind;
    std::string text;  // the error or the version
  };
  const std::shared_ptr<const UpdaterPlugin> plugin = updater_plugin(app);
  // Building and asking may both touch the disk or the network: the blocking pool does it.
  auto op = rt::run_blocking([&plugin]() -> Outcome {
    auto checker = plugin->build();
    if (!checker) return {Outcome::Kind::InitError, checker.error().message};
    auto found = (*checker)->check();
    if (!found) return {Outcome::Kind::CheckError, found.error().message};
    if (!*found) return {Outcome::Kind::UpToDate, {}};
    return {Outcome::Kind::Found, **found};
  });
  const Outcome outcome = co_await std::move(op);
  switch (outcome.kind) {
    case Outcome::Kind::InitError:
      log::warn(kUpdateCheckLog, "[updater] init error (trigger={}): {}", trigger, log::escape(outcome.text));
      co_return;
    case Outcome::Kind::CheckError:
      log::warn(kUpdateCheckLog, "[updater] check error (trigger={}): {}", trigger, log::escape(outcome.text));
      co_return;
    case Outcome::Kind::UpToDate:
      log::info(kUpdateCheckLog, "[updater] app is up to date (trigger={})", trigger);
      co_return;
    case Outcome::Kind::Found:
      break;
  }
  const std::string& version = outcome.text;
  log::info(kUpdateCheckLog, "[updater] new version available: {} (trigger={})", log::escape(version), trigger);
  pending.version.set(version);
  if (app.events) (void)app.events->emit_all("update-available", version);
}

rt::Task<void> check_for_updates_on_focus(AppHandle app) {
  auto pending = app.registry ? app.registry->pending_update.get() : std::nullopt;
  if (!pending) co_return;
  const std::int64_t now = timefmt::unix_seconds(app.clock->utc_now());
  const std::int64_t since = saturating_sub(now, pending->last_check_secs->load(std::memory_order_relaxed));
  if (since < kFocusCheckMinGapSecs) co_return;
  auto check = check_for_updates(std::move(app), std::move(*pending), "focus");
  co_await std::move(check);
}

rt::Task<void> update_check_loop(AppHandle app, PendingUpdateState pending, std::shared_ptr<Sleeper> sleeper) {
  std::function<rt::Task<void>(std::uint64_t)> pass = [app, pending](std::uint64_t n) -> rt::Task<void> {
    auto check = check_for_updates(app, pending, n == 0 ? "startup" : "scheduled");
    co_await std::move(check);
  };
  auto loop =
      run_periodic("update check", std::move(sleeper), std::chrono::seconds(0), kUpdateCheckPeriod, std::move(pass));
  co_await std::move(loop);
}

}  // namespace kelvaro::app
