#pragma once
// A signed-out store against the loopback server, with the shared cells the commands write, a fake autostart and a
// timer queue that nobody serves unless a test serves it.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/settings_manifest.hpp"
#include "commands/context.hpp"
#include "server_fixture.hpp"
#include "timer/state.hpp"

namespace kelvaro::test {

class CommandsFixture : public SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    app.registry->tracking_settings.set(settings);
    app.registry->active_settings_org.set(active);
    app.registry->timer.set(timer);
    app.autostart = &autostart;
  }

  // A body's context over this handle, talking to the loopback server.
  commands::Context ctx() const {
    commands::Context c;
    c.app = app;
    c.api_root = [this]() -> Result<api::ApiRoot> { return root; };
    return c;
  }

  // Rows of a one-column query as texts.
  std::vector<std::string> column(std::string_view sql) const {
    auto rows = pool->with_connection([&](db::Connection& c) {
      return c.query(sql, [](const db::Row& r) -> Result<std::string> { return r.text("v"); });
    });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<std::string>{};
  }
  std::int64_t count(std::string_view sql) const {
    auto n = pool->with_connection([&](db::Connection& c) { return c.query_i64(sql); });
    EXPECT_TRUE(n) << n.error().message;
    return n && *n ? **n : -1;
  }
  app::SettingsManifest manifest() const {
    auto m = app::load_from_path(app::manifest_path(tmp.path()));
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : app::SettingsManifest{};
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  std::filesystem::path account_file(std::string_view remote_id) const {
    return tmp.path() / "profiles" / std::string(remote_id) / "account.json";
  }

  SharedTrackingSettings settings;
  app::ActiveSettingsOrgId active;
  FakeAutostart autostart;
  rt::Runtime runtime{1, 1};
  timer::TimerCommandQueue queue = timer::make_timer_command_queue();
  timer::TimerState timer{queue.sender};
};

}  // namespace kelvaro::test
