#include "program/run.hpp"

#include "app/main_window.hpp"
#include "app/update_check.hpp"

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/fatal.hpp"
#include "app/paths.hpp"
#include "app/refreshers.hpp"
#include "context/context.hpp"
#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"
#include "platform/gtk/shell.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/updater/updater.hpp"
#include "program/actors.hpp"
#include "program/dispatcher.hpp"
#include "program/setup.hpp"

#ifndef KELVARO_SENTRY_DSN
#define KELVARO_SENTRY_DSN ""
#endif

namespace kelvaro {

namespace {

constexpr std::string_view kRunLog = "kelvaro_lib";

// What the process keeps until it ends. Never destroyed: tasks and threads run until the process exits.
struct Process {
  program::Program program;
  std::unique_ptr<shell::XdgAutostart> autostart;
  std::shared_ptr<shell::Notifier> notifier;
  std::optional<updater::Updater> updater;
  std::shared_ptr<shell::UrlOpener> opener;
  shell::Shell* shell = nullptr;
};

Process& process() {
  static Process* p = new Process();
  return *p;
}

// Ends the process after a fatal error of the tracking half that started after set-up returned: the message goes
// to standard error and to crash reporting, then status 101.
[[noreturn]] void fatal_exit(const std::string& message) {
  const std::string text = "Failed to setup app: " + message;
  log::error(kRunLog, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  crash::capture_fatal("setup", text);
  std::_Exit(101);
}

[[noreturn]] void plugin_failed(std::string_view plugin, const std::string& message) {
  const std::string text = fmt::format("error while running the application: {} plug-in: {}", plugin, message);
  std::fprintf(stderr, "%s\n", text.c_str());
  crash::capture_fatal("startup", text);
  std::_Exit(101);
}

}  // namespace

int run(std::optional<api::ApiRoot> root) {
  // Large blocks (a screen frame, its scaled copy, the JPEG) are mapped for themselves and go back to the system when
  // freed. By default glibc raises this threshold to the size of the first such block freed, after which each
  // thread's arena keeps its own frame-sized hole for good: the program grew by a frame per worker thread.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Some twenty threads allocate now and then (runtime workers, WebKit's and GLib's); left alone glibc gives each its
  // own arena, and each keeps what it once held. The program does too little at a time to need more than one: a
  // second arena held most of a megabyte of its own with the main window loaded.
  ::mallopt(M_ARENA_MAX, 1);
  // Before any thread starts (the crash reporter's is the first).
  shell::Shell::init_toolkit();
  ::signal(SIGPIPE, SIG_IGN);
  crash::ClientOptions crash_options{.release = "Kelvaro@" KELVARO_VERSION, .pending_dir = {}};
  if (auto dir = app::data_dir()) crash_options.pending_dir = *dir / "crash-reports";
  auto guard = crash::init(KELVARO_SENTRY_DSN, crash_options);
  if (!guard) {
    std::fputs((guard.error().message + "\n").c_str(), stderr);
    return 101;
  }

  auto ctx = context::create_context_or_exit(context::AssetTable::embedded());
  Process& proc = process();

  // Plug-ins, in their order. Login autostart: an entry named after the product that starts this executable.
  auto config_dir = shell::XdgAutostart::default_config_dir();
  if (!config_dir) plugin_failed("autostart", config_dir.error().message);
  auto exe = shell::XdgAutostart::current_executable();
  if (!exe) plugin_failed("autostart", exe.error().message);
  proc.autostart = std::make_unique<shell::XdgAutostart>(*config_dir, ctx.config.product_name, *exe);

  shell::ShellConfig config;
  config.app_id = ctx.config.identifier;
  config.product_name = ctx.config.product_name;
  // Single instance: a second start brings the running main window forward, or the consent window before consent.
  config.on_second_instance = [] { app::on_second_start(process().program.app); };
  proc.notifier = shell::make_desktop_notifier(ctx.config.product_name, ctx.config.identifier);
  config.notifier = proc.notifier;
  // Logging starts in set-up, once the data directory is known (after the single-instance check).
  // Updater: the feed and key are build settings; a build without them has updates "not configured", which the
  // update checks report. A configured but unusable key is a broken build.
  if (auto built =
          updater::Updater::build({ctx.config.updater.endpoints, ctx.config.updater.pubkey}, ctx.config.version)) {
    proc.updater.emplace(std::move(*built));
    proc.program.app.updater =
        app::make_updater_plugin({ctx.config.updater.endpoints, ctx.config.updater.pubkey}, ctx.config.version);
  } else if (!ctx.config.updater.endpoints.empty() && !ctx.config.updater.pubkey.empty()) {
    plugin_failed("updater", built.error().message);
  }
  proc.opener = shell::make_desktop_opener();
  config.opener = proc.opener;

  // Moved, not copied: the context stays alive on this frame until the process ends, and a copy of the operation
  // table and the page index would sit beside the original for good.
  config.assets = std::make_shared<context::AssetTable>(std::move(ctx.assets));
  config.permissions = std::make_shared<context::AccessAuthority>(std::move(ctx.authority));
  config.windows = context::startup_windows(ctx.config);
  config.default_icon_rgba.assign(ctx.default_window_icon.rgba.begin(), ctx.default_window_icon.rgba.end());
  // WebKit keeps the pages' storage and its caches inside the program's own directories, not in directories of its
  // own named after the executable.
  if (auto dir = app::data_dir()) config.website_data_dir = (*dir / "webkit").string();
  if (auto dir = app::cache_dir()) config.website_cache_dir = (*dir / "webkit").string();

  program::SetupEnv env{
      .data_dir = app::data_dir,
      .start_logging = [](const std::filesystem::path& dir) { log::init(dir); },
      .draws_own_titlebar = program::draws_own_titlebar,
      .start_update_checks =
          [](const app::AppHandle& a, const app::PendingUpdateState& pending) {
            a.runtime->spawn(app::update_check_loop(a, pending));
          },
      .exit_now = [](int status) { std::_Exit(status); },
      .message_dialog =
          [](const std::string& title, const std::string& text) {
            if (process().shell)
              process().shell->show_fatal_dialog(title, text);
            else
              shell::make_message_dialog()->show_blocking(title, text);
            return true;
          },
      .fatal = [](const std::string& message) { fatal_exit(message); },
      .launcher = std::make_shared<program::ProgramLauncher>(
          [icons = app::installed_icons_dir(*exe), id = ctx.config.identifier](shell::TrayOptions options) {
            // An installed program shows its installed icon; one run from its build tree has none to show.
            if (icons) {
              options.icon_name = id;
              options.icon_theme_path = icons->string();
            }
            return process().shell->build_tray(std::move(options));
          },
          std::vector<std::uint8_t>(ctx.default_window_icon.rgba.begin(), ctx.default_window_icon.rgba.end())),
  };
  config.on_setup = [env]() -> Result<void> {
    auto r = program::setup(process().program, env);
    if (!r) crash::capture_fatal("setup", "Failed to setup app: " + r.error().message);
    return r;
  };
  config.on_window_event = [](shell::WindowEvent& event) { program::on_window_event(process().program, event); };
  config.on_command = [](const shell::Invocation& call, const shell::Responder& reply) {
    return program::dispatch(process().program, call, reply);
  };

  auto* shell = new shell::Shell(std::move(config));
  proc.shell = shell;
  program::Program& program = proc.program;
  program.app.windows = shell;
  program.app.events = shell;
  program.app.lifecycle = shell;
  program.app.notifier = proc.notifier.get();
  program.app.autostart = proc.autostart.get();
  program.app.runtime = new rt::Runtime(4, 4);
  program.app.registry = std::make_shared<app::Registry>();
  if (root) program.app.registry->api_root.set(std::move(*root));
  program.app.clock = SystemClock::shared();
  program.app.reporter = guard->reporter();

  const int status = shell->run();
  // A rotated token pair still waiting for its write is the only one the server accepts: one last try.
  app::save_waiting_credentials(program.app, true);
  // Tasks and threads are never joined: the process ends here, with them still running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kelvaro
