#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1: windows by label hosting web views on app:// pages, the page bridge
// (commands, events, window operations, notifications, the opener), the tray, single instance through the session
// bus, exit and restart. This is the only code of the program that touches GTK or WebKit.
//
// Threads: construct, start() and run() on the thread that owns the default GLib main context (the UI thread).
// The Windows, EventSink, Lifecycle and Tray operations may be called from any thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/tray_impl.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/windows.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kelvaro::shell {

struct ShellConfig {
  std::string app_id = "io.kelvaro.app";  // also the session-bus name of the single-instance check
  std::string product_name = "Kelvaro";   // names notifications and the tray
  std::shared_ptr<const AssetProvider> assets;
  std::shared_ptr<const PermissionCheck> permissions;  // null: no shell operation is granted
  CommandHandler on_command;                           // null: every command is unknown
  WindowEventHook on_window_event;
  // Runs once on the UI thread when the event loop starts (after the declared windows exist). An error ends
  // start() / run() with "Failed to setup app: {text}".
  std::function<Result<void>()> on_setup;
  // A second start of the program brought us here (UI thread). The second process has already been told to exit.
  std::function<void()> on_second_instance;
  // Windows created before set-up runs (for the program: "main", hidden).
  std::vector<WindowOptions> windows;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 straight RGBA; empty: none
  // Base directories of WebKit's website data (the pages' storage) and of its caches; empty: WebKit's defaults,
  // named after the executable.
  std::string website_data_dir;
  std::string website_cache_dir;
  // The notifier pages reach through the standard notification interface; null: the desktop's (libnotify).
  std::shared_ptr<Notifier> notifier;
  // The opener used for "opener:open_url" after the scope check; null: the desktop's default handler.
  std::shared_ptr<UrlOpener> opener;
};

class Shell final : public Windows, public EventSink, public Lifecycle {
 public:
  explicit Shell(ShellConfig config);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Initialises GTK for a process whose windows draw without GL (the pages draw in the web process), with the
  // system allocator in place of WebKit's in WebKit's processes (this process has it from its start when the
  // executable links kelvaro_system_allocator). Call it first thing in main, before any thread starts: it changes the
  // environment. False when there is no display; start() then tries again and handles that. Without this call
  // start() initialises GTK as it comes.
  static bool init_toolkit();
  // The variables init_toolkit() set for WebKit's processes alone, and this process's environment without them for
  // a program it starts (free it with g_strfreev).
  static std::vector<std::string> own_environment();
  static char** child_environment();

  // Initialises GTK, takes the single-instance name, creates the declared windows and runs the set-up hook.
  // Returns:
  //   Started      — this is the running instance;
  //   HandedOver   — another instance runs: it was asked to bring its main window forward; exit with status 0.
  enum class StartResult { Started, HandedOver };
  [[nodiscard]] Result<StartResult> start();
  // start() (when not yet started), then the event loop until exit(); returns the exit status the process should
  // end with (0 for a hand-over, 101 when start failed, after writing the reason to standard error).
  int run();
  // Runs one pass of the event loop (tests drive the loop with this). Returns false once exit() was requested.
  bool iterate(bool may_block);
  bool exit_requested() const;
  int exit_status() const;

  // Windows
  bool exists(std::string_view label) override;
  [[nodiscard]] Result<void> create(const WindowOptions& options) override;
  [[nodiscard]] Result<void> show(std::string_view label) override;
  [[nodiscard]] Result<void> hide(std::string_view label) override;
  [[nodiscard]] Result<void> unminimize(std::string_view label) override;
  [[nodiscard]] Result<void> minimize(std::string_view label) override;
  [[nodiscard]] Result<void> focus(std::string_view label) override;
  [[nodiscard]] Result<void> set_enabled(std::string_view label, bool enabled) override;
  [[nodiscard]] Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  [[nodiscard]] Result<void> set_decorations(std::string_view label, bool decorations) override;
  [[nodiscard]] Result<void> set_resizable(std::string_view label, bool resizable) override;
  [[nodiscard]] Result<void> set_size(std::string_view label, Size inner) override;
  [[nodiscard]] Result<void> set_min_size(std::string_view label, std::optional<Size> min) override;
  [[nodiscard]] Result<void> set_max_size(std::string_view label, std::optional<Size> max) override;
  [[nodiscard]] Result<void> set_title(std::string_view label, std::string_view title) override;
  [[nodiscard]] Result<void> navigate(std::string_view label, std::string_view path) override;
  [[nodiscard]] Result<std::string> current_path(std::string_view label) override;
  [[nodiscard]] Result<bool> is_visible(std::string_view label) override;
  [[nodiscard]] Result<bool> is_minimized(std::string_view label) override;
  [[nodiscard]] Result<bool> is_focused(std::string_view label) override;
  [[nodiscard]] Result<void> close(std::string_view label) override;
  [[nodiscard]] Result<void> destroy(std::string_view label) override;

  // EventSink
  [[nodiscard]] Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view event,
                                     const nlohmann::ordered_json& payload) override;

  // Lifecycle
  void exit(int status) override;
  void restart() override;
  void post(std::function<void()> fn) override;

  // The fatal error dialog (UI thread): returns once the user closed it, and the caller then ends the process. From
  // the moment it is called the shell serves nothing of the program any more: every window and the tray are hidden,
  // the pages' calls are refused, window requests, posted work and event deliveries are dropped, and window events,
  // tray clicks and second starts are ignored; only the dialog runs.
  void show_fatal_dialog(std::string_view title, std::string_view text);

  // The tray icon with its menu; built once (UI thread). The returned tray lives as long as the shell.
  [[nodiscard]] Result<Tray*> build_tray(TrayOptions options);
  TrayImpl* tray();

  // Runs `script` as the body of an async function in the window's page (so `return await ...` works) and gives
  // back the JSON text of its result (UI thread; drives the loop until the answer arrives or `timeout_ms` passes).
  // For tests and diagnostics.
  [[nodiscard]] Result<std::string> evaluate(std::string_view label, std::string_view script, int timeout_ms = 10000);
  // Whether the page of `label` finished loading (UI thread).
  bool page_loaded(std::string_view label);
  // The native view of a window, or null (UI thread). For measurements and tests.
  WebKitWebView* web_view(std::string_view label);

  // Process-wide: the script injected into every app:// page (exposes window.__KELVARO__).
  static std::string page_script(std::string_view label, std::string_view nonce);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The desktop's implementations of the small services (any thread unless the interface says otherwise).
// Notifications under `app_name`, with the desktop entry (its name without ".desktop") that lets the desktop group
// them and the member switch them off; empty: no entry named.
std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name, std::string desktop_entry = {});
std::shared_ptr<UrlOpener> make_desktop_opener();
std::shared_ptr<MessageDialog> make_message_dialog();

}  // namespace kelvaro::shell
