// The Shell class: construction, start-up, the event loop and exit, the window operations, the tray and the test
// access. The other jobs are in asset_scheme.cpp, window_signals.cpp, bridge.cpp and single_instance.cpp.
#include "platform/gtk/shell_impl.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace kelvaro::shell {

namespace {

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int size) {
  if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  return pb;
}

void run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

gboolean run_idle(gpointer data) {
  run_function(data);
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void defer(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_idle, new std::function<void()>(std::move(fn)), delete_function);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool is_app_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, "app://");
}

std::string app_url(std::string_view path) {
  std::string url(kOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->self = this;
  if (!impl_->cfg.notifier) impl_->cfg.notifier = make_desktop_notifier(impl_->cfg.product_name, impl_->cfg.app_id);
  if (!impl_->cfg.opener) impl_->cfg.opener = make_desktop_opener();
}

Shell::~Shell() {
  {
    std::lock_guard lock(impl_->events_mu);
    impl_->outboxes.clear();
    if (impl_->held_flush) g_source_remove(impl_->held_flush);
    impl_->held_flush = 0;
  }
  if (impl_->heap_trim) g_source_remove(impl_->heap_trim);
  if (impl_->heap_trim_period) g_source_remove(impl_->heap_trim_period);
  if (impl_->calls_trim) g_source_remove(impl_->calls_trim);
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->ucm, w.get());
    gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
  impl_->tray.reset();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->app) g_object_unref(impl_->app);
}

Result<Shell::StartResult> Shell::start() {
  auto& d = *impl_;
  if (d.started) return StartResult::Started;
  d.ui_thread = std::this_thread::get_id();
  // GtkApplication's start-up ends the process with status 1 when the toolkit cannot open the display; check first,
  // so that this is an error of building the application. A second start still hands over without a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (hand_over_without_display(d.cfg.app_id)) return StartResult::HandedOver;
    return fail("cannot open the display");
  }
  switch (d.claim_instance()) {
    case InstanceClaim::HandedOver:
      return StartResult::HandedOver;
    case InstanceClaim::NoBus:
      if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
      break;
    case InstanceClaim::Owner:
      break;
  }
  if (!gdk_display_get_default()) return fail("cannot open the display");
  if (GdkPixbuf* icon = pixbuf_from_rgba(d.cfg.default_icon_rgba, 32)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  d.setup_web_context();
  d.started = true;
  d.start_heap_trims();
  for (const auto& w : d.cfg.windows)
    if (auto made = d.create_window(w); !made) return fail(made.error());
  if (d.cfg.on_setup) {
    if (auto ok = d.cfg.on_setup(); !ok) return fail("Failed to setup app: " + ok.error().message);
  }
  return StartResult::Started;
}

int Shell::run() {
  if (!impl_->started) {
    auto started = start();
    if (!started) {
      std::fprintf(stderr, "error while running the application: %s\n", started.error().message.c_str());
      return 101;
    }
    if (*started == StartResult::HandedOver) return 0;
  }
  while (!impl_->exit_requested.load()) g_main_context_iteration(nullptr, TRUE);
  // Replies already queued on the session bus (a tray menu click that asked to quit, for one) still go out before
  // the process ends; the caller would otherwise see the program vanish without an answer.
  if (impl_->registered)
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return impl_->status.load();
}

bool Shell::iterate(bool may_block) {
  g_main_context_iteration(nullptr, may_block);
  return !impl_->exit_requested.load();
}

bool Shell::exit_requested() const {
  return impl_->exit_requested.load();
}
int Shell::exit_status() const {
  return impl_->status.load();
}

void Shell::exit(int status) {
  impl_->status.store(status);
  impl_->exit_requested.store(true);
  g_main_context_wakeup(g_main_context_default());
}

void Shell::post(std::function<void()> fn) {
  if (impl_->halted.load()) return;
  if (impl_->on_ui_thread())
    fn();
  else
    impl_->later(std::move(fn));
}

void Shell::show_fatal_dialog(std::string_view title, std::string_view text) {
  auto& d = *impl_;
  // The dialog turns the loop, and with it everything queued there: hide every window and stop every way into the
  // program first, so that nothing (a page's command, a window request from a task, the tray, a second start) runs
  // behind the dialog.
  d.halted.store(true);
  for (auto& [label, w] : d.windows) gtk_widget_hide(w->window);
  if (d.tray) (void)d.tray->set_visible(false);
  make_message_dialog()->show_blocking(title, text);
}

// Windows ---------------------------------------------------------------------------------------------------------

bool Shell::exists(std::string_view label) {
  std::lock_guard lock(impl_->labels_mu);
  return impl_->labels.count(label) > 0;
}

Result<void> Shell::create(const WindowOptions& options) {
  return impl_->call<Result<void>>([this, o = options] { return impl_->create_window(o); });
}

Result<void> Shell::show(std::string_view label) {
  return impl_->with_window<void>(label, [](Win& w) -> Result<void> {
    gtk_widget_show(w.window);
    return {};
  });
}
Result<void> Shell::hide(std::string_view label) {
  return impl_->with_window<void>(label, [](Win& w) -> Result<void> {
    gtk_widget_hide(w.window);
    return {};
  });
}
Result<void> Shell::unminimize(std::string_view label) {
  return impl_->with_window<void>(label, [](Win& w) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Shell::minimize(std::string_view label) {
  return impl_->with_window<void>(label, [](Win& w) -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Shell::focus(std::string_view label) {
  return impl_->with_window<void>(label, [](Win& w) -> Result<void> {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Shell::set_enabled(std::string_view label, bool enabled) {
  return impl_->with_window<void>(label, [enabled](Win& w) -> Result<void> {
    gtk_widget_set_sensitive(GTK_WIDGET(w.view), enabled);
    return {};
  });
}
Result<void> Shell::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->with_window<void>(label, [on_top](Win& w) -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
    return {};
  });
}
Result<void> Shell::set_decorations(std::string_view label, bool decorations) {
  return impl_->with_window<void>(label, [decorations](Win& w) -> Result<void> {
    gtk_window_set_decorated(GTK_WINDOW(w.window), decorations);
    return {};
  });
}
Result<void> Shell::set_resizable(std::string_view label, bool resizable) {
  return impl_->with_window<void>(label, [this, resizable](Win& w) -> Result<void> {
    w.resizable = resizable;
    impl_->apply_geometry(w);
    return {};
  });
}
Result<void> Shell::set_size(std::string_view label, Size inner) {
  if (inner.width <= 0 || inner.height <= 0) return fail("window size must be positive");
  return impl_->with_window<void>(label, [this, inner](Win& w) -> Result<void> {
    w.size = inner;
    impl_->apply_geometry(w);
    return {};
  });
}
Result<void> Shell::set_min_size(std::string_view label, std::optional<Size> min) {
  return impl_->with_window<void>(label, [this, min](Win& w) -> Result<void> {
    w.min_size = min;
    impl_->apply_geometry(w);
    return {};
  });
}
Result<void> Shell::set_max_size(std::string_view label, std::optional<Size> max) {
  return impl_->with_window<void>(label, [this, max](Win& w) -> Result<void> {
    w.max_size = max;
    impl_->apply_geometry(w);
    return {};
  });
}
Result<void> Shell::set_title(std::string_view label, std::string_view title) {
  return impl_->with_window<void>(label, [t = std::string(title)](Win& w) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(w.window), t.c_str());
    return {};
  });
}
Result<void> Shell::navigate(std::string_view label, std::string_view path) {
  return impl_->with_window<void>(label, [this, url = app_url(path)](Win& w) -> Result<void> {
    impl_->flush_held(w);  // they were sent to the page that is showing
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  });
}
Result<std::string> Shell::current_path(std::string_view label) {
  return impl_->with_window<std::string>(label, [](Win& w) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri) return fail(fmt::format("window '{}' shows no page", w.label));
    std::string_view text(uri);
    if (text.substr(0, kOrigin.size()) == kOrigin) text.remove_prefix(kOrigin.size());
    return std::string(text.empty() ? "/" : text);
  });
}
Result<bool> Shell::is_visible(std::string_view label) {
  return impl_->with_window<bool>(label, [](Win& w) -> Result<bool> { return gtk_widget_get_visible(w.window); });
}
Result<bool> Shell::is_minimized(std::string_view label) {
  return impl_->with_window<bool>(label, [](Win& w) -> Result<bool> { return w.minimized; });
}
Result<bool> Shell::is_focused(std::string_view label) {
  return impl_->with_window<bool>(label,
                                  [](Win& w) -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(w.window)); });
}
Result<void> Shell::close(std::string_view label) {
  return impl_->with_window<void>(label, [this](Win& w) -> Result<void> {
    impl_->request_close(w.label);
    return {};
  });
}
Result<void> Shell::destroy(std::string_view label) {
  return impl_->with_window<void>(label, [](Win& w) -> Result<void> {
    gtk_widget_destroy(w.window);
    return {};
  });
}

// Tray --------------------------------------------------------------------------------------------------------------

Result<Tray*> Shell::build_tray(TrayOptions options) {
  if (impl_->tray) return fail("the tray is already built");
  if (options.on_menu)
    options.on_menu = [this, fn = std::move(options.on_menu)](const std::string& id) {
      impl_->member_acted(nullptr);
      if (!impl_->halted.load()) fn(id);
    };
  if (options.on_icon)
    options.on_icon = [this, fn = std::move(options.on_icon)](TrayIconEvent ev) {
      impl_->member_acted(nullptr);
      if (!impl_->halted.load()) fn(ev);
    };
  auto tray = TrayImpl::build(std::move(options), [this](std::function<Result<void>()> fn) {
    return impl_->call<Result<void>>(std::move(fn));
  });
  if (!tray) return fail(tray.error());
  impl_->tray = std::move(*tray);
  return impl_->tray.get();
}

TrayImpl* Shell::tray() {
  return impl_->tray.get();
}

// Test and diagnostic access ----------------------------------------------------------------------------------------

Result<std::string> Shell::evaluate(std::string_view label, std::string_view script, int timeout_ms) {
  Win* w = impl_->find(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  struct Outcome {
    bool done = false;
    Result<std::string> value = fail("no answer");
  };
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  const std::string body(script);
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
        if (v) {
          char* json = jsc_value_to_json(v, 0);
          (*o)->value = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(v);
        } else {
          (*o)->value = fail(err ? err->message : "script failed");
          g_clear_error(&err);
        }
        (*o)->done = true;
        delete o;
      },
      keep);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  if (!outcome->done) return fail("script did not finish in time");
  return outcome->value;
}

bool Shell::page_loaded(std::string_view label) {
  Win* w = impl_->find(label);
  return w && w->loaded;
}

WebKitWebView* Shell::web_view(std::string_view label) {
  Win* w = impl_->find(label);
  return w ? w->view : nullptr;
}

}  // namespace kelvaro::shell
