#include "platform/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/gtk/tray_impl.hpp"

namespace kelvaro::shell {
namespace {

constexpr std::string_view kTarget = "kelvaro_lib::platform::shell";
constexpr const char* kHandler = "kelvaro";
constexpr std::string_view kOrigin = "app://localhost";
constexpr auto kUiWait = std::chrono::seconds(5);
constexpr const char* kHaltedText = "the program is stopping after a fatal error";

const char kPageScriptTemplate[] =
#include "platform/gtk/page_script.inc"
    ;

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

bool is_app_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, "app://");
}

bool is_inert_uri(const char* uri) {
  return uri && (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0);
}

std::string app_url(std::string_view path) {
  std::string url(kOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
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

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

// Always deferred to the UI thread's loop, never run in the calling thread.
void defer(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_idle, new std::function<void()>(std::move(fn)), delete_function);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

struct Win {
  struct Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string nonce;
  std::set<std::string, std::less<>> listened;
  Size size;
  std::optional<Size> min_size, max_size;
  bool resizable = true;
  bool minimized = false;
  bool loaded = false;
};

struct Shell::Impl {
  ShellConfig cfg;
  Shell* self = nullptr;
  std::thread::id ui_thread = std::this_thread::get_id();
  GtkApplication* app = nullptr;
  bool registered = false;
  bool started = false;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;  // UI thread
  mutable std::mutex labels_mu;
  std::set<std::string, std::less<>> labels;  // mirror of `windows` for other threads
  std::atomic<bool> exit_requested{false};
  std::atomic<int> status{0};
  // Set for good when a fatal error is shown: from then on nothing of the program runs from the loop.
  std::atomic<bool> halted{false};
  std::atomic<bool> halt_refusal_logged{false};  // the first refused call is logged, not every one
  std::unique_ptr<TrayImpl> tray;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Runs `fn` on the UI thread and waits (bounded) for its result.
  template <class R>
  R call(std::function<R()> fn) {
    if (on_ui_thread()) return fn();
    if (halted.load()) return R(fail(kHaltedText));
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto done = task->get_future();
    later([task] { (*task)(); });
    if (done.wait_for(kUiWait) != std::future_status::ready) return R(fail("the UI thread did not answer in time"));
    try {
      return done.get();
    } catch (const std::future_error&) {  // dropped unrun: the shell halted meanwhile
      return R(fail(kHaltedText));
    }
  }

  // Deferred to the UI thread's loop; dropped unrun once the shell has halted.
  void later(std::function<void()> fn) {
    defer([this, fn = std::move(fn)] {
      if (!halted.load()) fn();
    });
  }

  template <class T>
  Result<T> with_window(std::string_view label, std::function<Result<T>(Win&)> fn) {
    return call<Result<T>>([this, l = std::string(label), fn = std::move(fn)]() -> Result<T> {
      auto it = windows.find(l);
      if (it == windows.end()) return fail("window not found: " + l);
      return fn(*it->second);
    });
  }

  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  Result<void> create_window(const WindowOptions& o);
  void apply_geometry(Win& w);
  void on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void shell_operation(Win& w, const std::string& op, const nlohmann::json& args, const Responder& r);
  void deliver(Win& w, std::string_view event, const std::string& payload);
  void window_event(const std::string& label, WindowEventKind kind, bool* prevent);
  void request_close(const std::string& label);
  void setup_web_context();
  void open_external(Win& w, const char* uri);
  Result<void> start_dragging(Win& w);
};

// ---------------------------------------------------------------------------------------------------------------
// app:// serving: the provider runs on a worker thread, the answer is finished on the UI thread.

namespace {

struct ServeJob {
  std::shared_ptr<const AssetProvider> assets;
  std::string path;
  std::optional<Asset> answer;
};

void serve_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<ServeJob*>(data);
  try {
    if (job->assets) job->answer = job->assets->serve(job->path);
  } catch (const std::exception& e) {
    log::error(kTarget, "[window] asset lookup failed for {}: {}", log::escape(job->path), e.what());
  }
  g_task_return_boolean(task, TRUE);
}

void serve_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<ServeJob*>(g_task_get_task_data(G_TASK(result)));
  WebKitURISchemeResponse* response = nullptr;
  if (job->answer) {
    auto* bytes_owner = new std::vector<std::uint8_t>(std::move(job->answer->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        bytes_owner);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, job->answer->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } else {
    GInputStream* stream = g_memory_input_stream_new();
    response = webkit_uri_scheme_response_new(stream, 0);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    g_object_unref(stream);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(request);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto* job = new ServeJob{impl->cfg.assets, path && *path ? path : "/", std::nullopt};
  g_object_ref(request);
  GTask* task = g_task_new(nullptr, nullptr, serve_done, request);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<ServeJob*>(p); });
  g_task_run_in_thread(task, serve_in_thread);
  g_object_unref(task);
}

}  // namespace

void Shell::Impl::setup_web_context() {
  context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
}

// ---------------------------------------------------------------------------------------------------------------
// Window signals

namespace {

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
    g_signal_handlers_disconnect_by_data(owned->window, owned.get());
    g_signal_handlers_disconnect_by_data(owned->view, owned.get());
    g_signal_handlers_disconnect_by_data(owned->ucm, owned.get());
  }
  impl->window_event(label, WindowEventKind::Destroyed, nullptr);
}

void on_active(GObject* obj, GParamSpec*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  const bool active = gtk_window_is_active(GTK_WINDOW(obj));
  w->impl->window_event(w->label, active ? WindowEventKind::Focused : WindowEventKind::Unfocused, nullptr);
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (ev == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (ev == WEBKIT_LOAD_COMMITTED) w->listened.clear();  // a new document listens afresh
  if (ev == WEBKIT_LOAD_FINISHED) w->loaded = true;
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
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, mask ? &geom : nullptr,
                                static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(GTK_WINDOW(w.window), w.resizable);
  // A window that cannot be resized takes the size its content asks for.
  if (w.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(w.view), -1, -1);
  else
    gtk_widget_set_size_request(GTK_WIDGET(w.view), w.size.width, w.size.height);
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

  const std::string url = app_url(o.path);
  webkit_web_view_load_uri(w->view, url.c_str());
  Win* raw = w.get();
  windows.emplace(o.label, std::move(w));
  {
    std::lock_guard lock(labels_mu);
    labels.insert(o.label);
  }
  if (o.visible) {
    gtk_widget_show(raw->window);
    if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// The bridge

namespace {

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Sends the page's answer as one JSON text {"ok": bool, "value"|"error": ...}; the page script turns it into a
// resolved or rejected promise. Runs on the UI thread.
void finish_reply(ReplyTarget* t, bool ok, const nlohmann::json& value) {
  nlohmann::json envelope = {{"ok", ok}, {ok ? "value" : "error", value}};
  const std::string text = dump(envelope);
  JSCValue* v = jsc_value_new_string(t->context, text.c_str());
  webkit_script_message_reply_return_value(t->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(t->reply);
  g_object_unref(t->context);
  delete t;
}

}  // namespace

void Shell::Impl::on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* target =
      new ReplyTarget{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  Responder responder([this, target](bool ok, nlohmann::json v) {
    if (on_ui_thread())
      finish_reply(target, ok, v);
    else
      defer([target, ok, v = std::move(v)] { finish_reply(target, ok, v); });
  });

  if (halted.load()) {
    if (!halt_refusal_logged.exchange(true))
      log::warn(kTarget, "[window] refused a call from window '{}': {}", w.label, kHaltedText);
    responder.reject(kHaltedText);
    return;
  }
  // Calls are taken only from the program's own pages, and only with this window's key, which only the script
  // injected into those pages holds.
  const char* uri = webkit_web_view_get_uri(w.view);
  nlohmann::json msg;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    msg = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!is_app_uri(uri) || !msg.is_object() || !msg.contains("nonce") || msg["nonce"] != w.nonce ||
      !msg.contains("kind") || !msg["kind"].is_string() || !msg.contains("name") || !msg["name"].is_string()) {
    log::warn(kTarget, "[window] refused a call from window '{}' (page {})", w.label, log::escape(uri ? uri : ""));
    responder.reject("call refused: it does not come from one of the program's own pages");
    return;
  }
  const std::string kind = msg["kind"];
  const std::string name = msg["name"];
  nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    responder.reject(fmt::format("invalid args for command {}: expected an object", name));
    return;
  }
  if (kind == "invoke") {
    bool known = false;
    if (cfg.on_command) {
      try {
        known = cfg.on_command(Invocation{w.label, name, std::move(args)}, responder);
      } catch (const std::exception& e) {
        responder.reject(fmt::format("command {} failed: {}", name, e.what()));
        return;
      }
    }
    if (!known) responder.reject(fmt::format("unknown command: {}", name));
    return;
  }
  if (kind == "shell") {
    if (!cfg.permissions) {
      responder.reject(refusal_text(w.label, name));
      return;
    }
    if (auto refusal = cfg.permissions->check(w.label, name)) {
      responder.reject(*refusal);
      return;
    }
    shell_operation(w, name, args, responder);
    return;
  }
  responder.reject("call refused: unknown kind of call");
}

Result<void> Shell::Impl::start_dragging(Win& w) {
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer to drag with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

void Shell::Impl::shell_operation(Win& w, const std::string& op, const nlohmann::json& args, const Responder& r) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (op == "event:listen" || op == "event:unlisten") {
    auto event = text_arg("event");
    if (!event) return r.reject(fmt::format("{}: missing text argument `event`", op));
    if (op == "event:listen")
      w.listened.insert(*event);
    else
      w.listened.erase(*event);
    return r.resolve(nullptr);
  }
  if (op == "window:minimize") {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return r.resolve(nullptr);
  }
  if (op == "window:toggle_maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(w.window)))
      gtk_window_unmaximize(GTK_WINDOW(w.window));
    else
      gtk_window_maximize(GTK_WINDOW(w.window));
    return r.resolve(nullptr);
  }
  if (op == "window:start_dragging") {
    auto done = start_dragging(w);
    return done ? r.resolve(nullptr) : r.reject(done.error().message);
  }
  if (op == "window:close") {
    // Answer first: the page may be gone once the window closes.
    r.resolve(nullptr);
    later([this, label = w.label] { request_close(label); });
    return;
  }
  if (op == "notification:is_permission_granted") return r.resolve(true);
  if (op == "notification:request_permission") return r.resolve("granted");
  if (op == "notification:notify") {
    DesktopNotification n;
    n.title = text_arg("title").value_or("");
    n.body = text_arg("body").value_or("");
    n.silent = args.contains("silent") && args["silent"].is_boolean() && args["silent"].get<bool>();
    auto notifier = cfg.notifier;
    if (!notifier) return r.reject("no notification service");
    // The bus call may take a moment: off the UI thread.
    std::thread([notifier, n, r] {
      auto done = notifier->notify(n);
      done ? r.resolve(nullptr) : r.reject(done.error().message);
    }).detach();
    return;
  }
  if (op == "opener:open_url") {
    auto url = text_arg("url");
    if (!url) return r.reject("opener:open_url: missing text argument `url`");
    if (!cfg.permissions->opener_scope().allows(*url))
      return r.reject(fmt::format("opener:open_url: {} is outside the opener's scope", log::escape(*url)));
    auto opener = cfg.opener;
    std::thread([opener, u = *url, r] {
      auto done = opener ? opener->open_url(u) : Result<void>(fail("no URL opener"));
      done ? r.resolve(nullptr) : r.reject(done.error().message);
    }).detach();
    return;
  }
  r.reject(fmt::format("{} is not supported by this shell", op));
}

void Shell::Impl::open_external(Win& w, const char* uri) {
  const std::string url = uri ? uri : "";
  if (!cfg.permissions || cfg.permissions->check(w.label, "opener:open_url") ||
      !cfg.permissions->opener_scope().allows(url) || !cfg.opener) {
    log::warn(kTarget, "[window] refused to open {} from '{}'", log::escape(url), w.label);
    return;
  }
  std::thread([opener = cfg.opener, url] {
    if (auto done = opener->open_url(url); !done)
      log::warn(kTarget, "[window] opening {} failed: {}", log::escape(url), done.error().message);
  }).detach();
}

void Shell::Impl::deliver(Win& w, std::string_view event, const std::string& payload) {
  if (halted.load() || !w.listened.count(event)) return;
  // The payload travels as a string argument and is parsed by the page; it never becomes script text.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "e", g_variant_new_string(std::string(event).c_str()));
  g_variant_dict_insert_value(&dict, "p", g_variant_new_string(payload.c_str()));
  static const char body[] = "if (window.__KELVARO_EVENT__) window.__KELVARO_EVENT__(e, p);";
  webkit_web_view_call_async_javascript_function(w.view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->self = this;
  if (!impl_->cfg.notifier) impl_->cfg.notifier = make_desktop_notifier(impl_->cfg.product_name);
  if (!impl_->cfg.opener) impl_->cfg.opener = make_desktop_opener();
}

Shell::~Shell() {
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->ucm, w.get());
    gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
  impl_->tray.reset();
  if (impl_->app) g_object_unref(impl_->app);
}

namespace {
void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Only a second start activates us: the running instance never activates itself.
  if (impl->cfg.on_second_instance && !impl->halted.load()) impl->cfg.on_second_instance();
}
}  // namespace

Result<Shell::StartResult> Shell::start() {
  auto& d = *impl_;
  if (d.started) return StartResult::Started;
  d.ui_thread = std::this_thread::get_id();
  // GtkApplication's start-up ends the process with status 1 when the toolkit cannot open the display; check first,
  // so that this is an error of building the application. A second start still hands over without a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    GApplication* probe = g_application_new(d.cfg.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    const bool remote = g_application_register(probe, nullptr, nullptr) && g_application_get_is_remote(probe);
    if (remote) {
      g_application_activate(probe);
      if (GDBusConnection* bus = g_application_get_dbus_connection(probe))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(probe);
    if (remote) return StartResult::HandedOver;
    return fail("cannot open the display");
  }
  d.app = gtk_application_new(d.cfg.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(d.app, "activate", G_CALLBACK(on_activate), impl_.get());
  GError* err = nullptr;
  if (g_application_register(G_APPLICATION(d.app), nullptr, &err)) {
    d.registered = true;
    if (g_application_get_is_remote(G_APPLICATION(d.app))) {
      // Another instance runs: ask it to bring its main window forward, make sure the request left, and go.
      g_application_activate(G_APPLICATION(d.app));
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(d.app)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      return StartResult::HandedOver;
    }
  } else {
    // No session bus: run without the single-instance check.
    log::warn(kTarget, "[startup] single-instance check unavailable: {}", err ? err->message : "unknown error");
    g_clear_error(&err);
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  }
  if (!gdk_display_get_default()) return fail("cannot open the display");
  if (GdkPixbuf* icon = pixbuf_from_rgba(d.cfg.default_icon_rgba, 32)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  d.setup_web_context();
  d.started = true;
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

namespace {
Result<void> bus_name_call(GApplication* app, const char* method, const std::string& name) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return {};
  GError* err = nullptr;
  GVariant* args = std::string_view(method) == "RequestName" ? g_variant_new("(su)", name.c_str(), 0u)
                                                             : g_variant_new("(s)", name.c_str());
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!reply) {
    std::string text = err ? err->message : "bus call failed";
    g_clear_error(&err);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}
}  // namespace

void Shell::restart() {
  post([this] {
    GError* err = nullptr;
    char* link = g_file_read_link("/proc/self/exe", &err);
    if (!link) {
      log::error(kTarget, "[updater] restart failed: {}", err ? err->message : "no executable");
      g_clear_error(&err);
      return;
    }
    // After an update the running file may have been replaced; start the one now at that path.
    std::string exe = link;
    g_free(link);
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    // The new process must become the running instance, so give up the single-instance name first.
    auto* gapp = impl_->registered ? G_APPLICATION(impl_->app) : nullptr;
    if (gapp) {
      if (auto released = bus_name_call(gapp, "ReleaseName", impl_->cfg.app_id); !released)
        log::warn(kTarget, "[updater] could not release the instance name: {}", released.error().message);
    }
    char* argv[] = {exe.data(), nullptr};
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      log::error(kTarget, "[updater] restart failed: {}", err ? err->message : "spawn failed");
      g_clear_error(&err);
      if (gapp) (void)bus_name_call(gapp, "RequestName", impl_->cfg.app_id);
      return;
    }
    exit(0);
  });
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
  return impl_->with_window<void>(label, [url = app_url(path)](Win& w) -> Result<void> {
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

// Events ----------------------------------------------------------------------------------------------------------

Result<void> Shell::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      event.find('\0') != std::string_view::npos)
    return fail("event names must be UTF-8 text");
  post([this, e = std::string(event), p = payload_text(payload)] {
    for (auto& [label, w] : impl_->windows) impl_->deliver(*w, e, p);
  });
  return {};
}

Result<void> Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      event.find('\0') != std::string_view::npos)
    return fail("event names must be UTF-8 text");
  if (!exists(label)) return fail(fmt::format("window not found: {}", label));
  post([this, l = std::string(label), e = std::string(event), p = payload_text(payload)] {
    if (Win* w = impl_->find(l)) impl_->deliver(*w, e, p);
  });
  return {};
}

// Tray --------------------------------------------------------------------------------------------------------------

Result<Tray*> Shell::build_tray(TrayOptions options) {
  if (impl_->tray) return fail("the tray is already built");
  if (options.on_menu)
    options.on_menu = [this, fn = std::move(options.on_menu)](const std::string& id) {
      if (!impl_->halted.load()) fn(id);
    };
  if (options.on_icon)
    options.on_icon = [this, fn = std::move(options.on_icon)](TrayIconEvent ev) {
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

std::string Shell::page_script(std::string_view label, std::string_view nonce) {
  std::string s = kPageScriptTemplate;
  auto put = [&s](std::string_view key, std::string_view value) {
    const std::string literal = dump(nlohmann::json(std::string(value)));
    if (auto pos = s.find(key); pos != std::string::npos) s.replace(pos, key.size(), literal);
  };
  put("__KELVARO_LABEL__", label);
  put("__KELVARO_NONCE__", nonce);
  return s;
}

}  // namespace kelvaro::shell
