// A window's creation and the signals of its GTK window, web view and script messages.
#include "platform/gtk/shell_impl.hpp"

#include <malloc.h>

#include <sys/random.h>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace kelvaro::shell {

namespace {

constexpr const char* kHandler = "kelvaro";

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

bool is_inert_uri(const char* uri) {
  return uri && (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0);
}

std::string new_nonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  bool prevent = false;
  w->impl->window_event(w->label, WindowEventKind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  Shell::Impl* impl = w->impl;
  const std::string label = w->label;
  std::unique_ptr<Win> owned;
  if (auto it = impl->windows.find(label); it != impl->windows.end() && it->second.get() == w) {
    owned = std::move(it->second);
    impl->windows.erase(it);
  }
  {
    std::lock_guard lock(impl->labels_mu);
    impl->labels.erase(label);
  }
  // Nothing may reach the record once it is gone: the window still emits signals while it is torn down.
  if (owned) {
    {
      std::lock_guard lock(impl->events_mu);
      impl->outboxes.erase(label);
    }
    g_signal_handlers_disconnect_by_data(owned->window, owned.get());
    g_signal_handlers_disconnect_by_data(owned->view, owned.get());
    g_signal_handlers_disconnect_by_data(owned->ucm, owned.get());
  }
  impl->window_event(label, WindowEventKind::Destroyed, nullptr);
  impl->trim_heap_soon();
}

void on_active(GObject* obj, GParamSpec*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  const bool active = gtk_window_is_active(GTK_WINDOW(obj));
  w->impl->window_event(w->label, active ? WindowEventKind::Focused : WindowEventKind::Unfocused, nullptr);
}

// Whatever shows a window (a show, a present), what its page held is sent first: WebKit tells the page that it is
// visible only after this, so the page has it all before it draws for the member.
void on_show(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  {
    std::lock_guard lock(w->impl->events_mu);
    w->out.shown = true;
  }
  w->impl->flush_held(*w);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  std::lock_guard lock(w->impl->events_mu);
  w->out.shown = false;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (ev == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (ev == WEBKIT_LOAD_COMMITTED) {  // a new document listens afresh, and what the old one held is not for it
    std::lock_guard lock(w->impl->events_mu);
    w->out.listened.clear();
    w->out.held.clear();
    w->out.last_event.clear();
  }
  if (ev == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    w->impl->trim_heap_soon();
  }
}

// A stale tooltip is not shown: the emission stops before the view's own handler, which would show its last text.
gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  if (!static_cast<Win*>(data)->tooltip_stale) return FALSE;
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

// The pointer is over something new: WebKit has read its tooltip afresh.
void on_mouse_target(WebKitWebView*, WebKitHitTestResult*, guint, gpointer data) {
  static_cast<Win*>(data)->tooltip_stale = false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Win*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || is_inert_uri(uri))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Away from the program's own pages, or a new web view: refused. A link the user clicked goes to the desktop's
  // opener instead, when the capability and the opener's scope allow it.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && !is_app_uri(uri))
    w->impl->open_external(*w, uri);
  else
    log::warn(kTarget, "[window] refused navigation of '{}' to {}", w->label, log::escape(uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->impl->on_message(*w, value, reply);
  return TRUE;
}

}  // namespace

// A close asked for by the program or the page takes the user's road: the hook may hold the window open.
// A page's load and a window's close leave their short-lived blocks freed in the middle of the heap, where the
// allocator keeps them for good: after the main window's load some 1 to 2 MB of it is free (the script context
// WebKit builds for the bridge's first calls, the assets decompressed for the page, the toolkit's own work), and the
// sync and settings cycles leave more over the day. A trim gives those pages back; it walks the heap once, in a
// millisecond or so.
namespace {

void trim_heap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

gboolean on_heap_trim(gpointer data) {
  static_cast<Shell::Impl*>(data)->heap_trim = 0;
  trim_heap();
  return G_SOURCE_REMOVE;
}

gboolean on_calls_trim(gpointer data) {
  static_cast<Shell::Impl*>(data)->calls_trim = 0;
  trim_heap();
  return G_SOURCE_REMOVE;
}

gboolean on_heap_trim_period(gpointer) {
  trim_heap();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void Shell::Impl::trim_heap_soon() {
  if (heap_trim == 0) heap_trim = g_timeout_add_seconds(kHeapTrimDelayS, on_heap_trim, this);
}

void Shell::Impl::trim_heap_when_calls_stop() {
  if (calls_trim != 0) g_source_remove(calls_trim);
  calls_trim = g_timeout_add_seconds(kCallsQuietTrimS, on_calls_trim, this);
}

void Shell::Impl::start_heap_trims() {
  if (heap_trim_period == 0) heap_trim_period = g_timeout_add_seconds(kHeapTrimPeriodS, on_heap_trim_period, nullptr);
}

void Shell::Impl::request_close(const std::string& label) {
  Win* w = find(label);
  if (!w) return;
  bool prevent = false;
  window_event(label, WindowEventKind::CloseRequested, &prevent);
  if (!prevent)
    if (Win* still = find(label)) gtk_widget_destroy(still->window);
}

void Shell::Impl::window_event(const std::string& label, WindowEventKind kind, bool* prevent) {
  if (!cfg.on_window_event || halted.load()) return;
  WindowEvent ev(label, kind);
  try {
    cfg.on_window_event(ev);
  } catch (const std::exception& e) {
    log::error(kTarget, "[window] window-event hook failed: {}", e.what());
  }
  if (prevent) *prevent = ev.close_prevented();
}

void Shell::Impl::apply_geometry(Win& w) {
  GdkGeometry geom{};
  int mask = 0;
  if (!w.resizable) {
    // A fixed window is held at its size by equal limits. GTK's own non-resizable mode would size the window to the
    // web view's natural size, which is the page's current content size: a window could then grow but never shrink
    // (the compact layout of the main window).
    geom.min_width = geom.max_width = w.size.width;
    geom.min_height = geom.max_height = w.size.height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (w.min_size) {
      geom.min_width = w.min_size->width;
      geom.min_height = w.min_size->height;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_size) {
      geom.max_width = w.max_size->width;
      geom.max_height = w.max_size->height;
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, mask ? &geom : nullptr,
                                static_cast<GdkWindowHints>(mask));
  gtk_window_set_default_size(GTK_WINDOW(w.window), w.size.width, w.size.height);
  gtk_window_resize(GTK_WINDOW(w.window), w.size.width, w.size.height);
}

Result<void> Shell::Impl::create_window(const WindowOptions& o) {
  if (!valid_label(o.label)) return fail(fmt::format("invalid window label: {}", log::escape(o.label)));
  if (windows.count(o.label)) return fail(fmt::format("a window labelled '{}' already exists", o.label));
  auto w = std::make_unique<Win>();
  w->impl = this;
  w->label = o.label;
  w->nonce = new_nonce();
  w->size = o.inner_size;
  w->min_size = o.min_size;
  w->max_size = o.max_size;
  w->resizable = o.resizable;

  w->ucm = webkit_user_content_manager_new();
  const std::string script = Shell::page_script(w->label, w->nonce);
  const char* allow[] = {"app://*/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandler, nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::kelvaro", G_CALLBACK(on_script_message), w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The pages draw flat forms and lists and play no media: painting them in software is as fast, and keeps the GL
  // stack (a software renderer on most machines) out of both processes.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  // Each window has a web process of its own, which ends with the window and gives back all its page held. In one
  // process shared with the main window, a closed window's page left some 9 MB with the system allocator for good;
  // a process of its own costs more while the window is open (about 37 MB against 8 for the preferences window),
  // but auxiliary windows are open for moments and the main window all day.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->ucm,
                                         "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(w->ucm);  // the view holds it
  if (o.background) {
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &c);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "query-tooltip", G_CALLBACK(on_query_tooltip), w.get());
  g_signal_connect(w->view, "mouse-target-changed", G_CALLBACK(on_mouse_target), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (registered) gtk_application_add_window(app, GTK_WINDOW(w->window));
  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(w->window), o.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), o.always_on_top);
  gtk_window_set_focus_on_map(GTK_WINDOW(w->window), o.focus);
  if (o.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  if (o.sticky) gtk_window_stick(GTK_WINDOW(w->window));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  apply_geometry(*w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w.get());
  g_signal_connect(w->window, "show", G_CALLBACK(on_show), w.get());
  g_signal_connect(w->window, "hide", G_CALLBACK(on_hide), w.get());

  const std::string url = app_url(o.path);
  webkit_web_view_load_uri(w->view, url.c_str());
  Win* raw = w.get();
  windows.emplace(o.label, std::move(w));
  {
    std::lock_guard lock(labels_mu);
    labels.insert(o.label);
  }
  {
    std::lock_guard lock(events_mu);
    outboxes.emplace(o.label, &raw->out);
  }
  if (o.visible) {
    gtk_widget_show(raw->window);
    if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
  }
  return {};
}

}  // namespace kelvaro::shell
