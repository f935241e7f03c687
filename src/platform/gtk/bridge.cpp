// The bridge to the pages: their calls and the replies, the shell operations, event delivery and the page script.
#include "platform/gtk/shell_impl.hpp"

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::shell {

namespace {

// No call of the pages comes near this: the largest carry a note or an error report's text.
constexpr std::size_t kMaxCallBytes = std::size_t{8} << 20;

const char kPageScriptTemplate[] =
#include "platform/gtk/page_script.inc"
    ;

template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  Shell::Impl* impl;
  std::string label;
};

// Sends the page's answer as one JSON text {"ok": bool, "value"|"error": ...}; the page script turns it into a
// resolved or rejected promise. Events held for the window go first, so that an answer never overtakes an event
// sent before it. Runs on the UI thread.
//
// The text travels as the reply's error message, WebKit's one way to answer with a plain string: an answer given as
// a script value has to be built in a JavaScript context of this process, and a context of the bridge's own, kept for
// answers that come late, held a whole JavaScript machine and its heap in the program for good. The page script
// reads the answer from either form.
void finish_reply(ReplyTarget* t, bool ok, const nlohmann::ordered_json& value) {
  if (Win* w = t->impl->find(t->label)) t->impl->flush_held(*w);
  nlohmann::ordered_json envelope = {{"ok", ok}, {ok ? "value" : "error", value}};
  const std::string text = dump(envelope);
  webkit_script_message_reply_return_error_message(t->reply, text.c_str());
  webkit_script_message_reply_unref(t->reply);
  delete t;
}

}  // namespace

void Shell::Impl::on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // A call from a shown window is the member at work there (the idle prompt's answer, a button of the main window):
  // what it causes reaches the other windows at once. A hidden page's own calls are not.
  if (gtk_widget_get_visible(w.window)) member_acted(&w);
  trim_heap_when_calls_stop();
  auto* target = new ReplyTarget{webkit_script_message_reply_ref(reply), this, w.label};
  Responder responder([this, target](bool ok, nlohmann::ordered_json v) {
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
  // injected into those pages holds. What a page sends is read within bounds: a text nested deeper than any call
  // would exhaust the stack when its arguments are copied.
  const char* uri = webkit_web_view_get_uri(w.view);
  const auto refuse_foreign = [&] {
    log::warn(kTarget, "[window] refused a call from window '{}' (page {})", w.label, log::escape(uri ? uri : ""));
    responder.reject("call refused: it does not come from one of the program's own pages");
  };
  if (!is_app_uri(uri) || !jsc_value_is_string(value)) return refuse_foreign();
  Result<json::Json> parsed = [value]() -> Result<json::Json> {
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
    const std::string_view view = text ? std::string_view(text.get()) : std::string_view();
    if (view.size() > kMaxCallBytes) return fail(fmt::format("larger than {} MiB", kMaxCallBytes >> 20));
    return json::parse_strict(view);
  }();
  if (!parsed) {
    log::warn(kTarget, "[window] refused a call from window '{}': {}", w.label, parsed.error().message);
    responder.reject("call refused: " + parsed.error().message);
    return;
  }
  json::Json& msg = *parsed;
  if (!msg.is_object() || !msg.contains("nonce") || msg["nonce"] != w.nonce || !msg.contains("kind") ||
      !msg["kind"].is_string() || !msg.contains("name") || !msg["name"].is_string()) {
    return refuse_foreign();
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
    if (!known) responder.reject(fmt::format("Command {} not found", name));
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
    {
      std::lock_guard lock(events_mu);
      if (op == "event:listen")
        w.out.listened.insert(*event);
      else
        w.out.listened.erase(*event);
    }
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
  if (op == "window:refresh_tooltip") {
    // The tooltip now shown, or about to show, names a control that changed: hide it until the pointer moves.
    w.tooltip_stale = true;
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(w.view));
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

namespace {

// One call into the page with a list of events, as the JSON text of [[name, payload], ...]. The list travels as a
// string argument and is parsed by the page; it never becomes script text.
void send_events(WebKitWebView* view, const std::string& list) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "l", g_variant_new_string(list.c_str()));
  static const char body[] = "if (window.__KELVARO_EVENTS__) window.__KELVARO_EVENTS__(l);";
  // The call only reads the arguments and never takes the floating reference, so it is sunk and dropped here:
  // otherwise every event kept its payload in the UI process for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  g_variant_unref(arguments);
}

void append_event(std::string& list, std::string_view event, const std::string& payload) {
  list += list.empty() ? "[[" : ",[";
  list += dump(nlohmann::json(std::string(event)));
  list += ',';
  list += payload;
  list += ']';
}

}  // namespace

// An event to a shown window, one that does not repeat, or one soon after the member acted goes at once, after
// whatever the window held. The rest waits for the next batch, which a timeout of the UI thread sends.
bool Shell::Impl::enqueue(Outbox& o, std::string_view event, const std::string& payload) {
  if (!o.listened.count(event)) return false;
  const gint64 now = g_get_monotonic_time();
  auto seen = o.last_event.find(event);
  const bool repeats = seen != o.last_event.end() && now - seen->second < kHeldRepeatUs;
  if (seen == o.last_event.end())
    o.last_event.emplace(std::string(event), now);
  else
    seen->second = now;
  append_event(o.held, event, payload);
  if (!repeats || now - o.acted_at < kHeldRepeatUs || o.shown) return true;
  if (held_flush == 0) {
    // Attached from whichever thread holds the first event; it then runs on the UI thread's loop.
    GSource* source = g_timeout_source_new(kHeldPeriodMs);
    g_source_set_callback(source, on_held_period, this, nullptr);
    held_flush = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  return false;
}

// While events are held the timeout sends them every period; the first period that finds none ends it.
gboolean Shell::Impl::on_held_period(gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  {
    std::lock_guard lock(impl->events_mu);
    bool any = false;
    for (const auto& [label, o] : impl->outboxes) any = any || !o->held.empty();
    if (!any) {
      impl->held_flush = 0;
      return G_SOURCE_REMOVE;
    }
  }
  impl->flush_all_held();
  return G_SOURCE_CONTINUE;
}

void Shell::Impl::send_soon(const std::string& label) {
  if (on_ui_thread()) {
    if (Win* w = find(label)) flush_held(*w);
    return;
  }
  later([this, label] {
    if (Win* w = find(label)) flush_held(*w);
  });
}

void Shell::Impl::flush_held(Win& w) {
  {
    std::lock_guard lock(events_mu);
    if (w.out.held.empty()) return;
    sending = w.out.held;
    w.out.held.clear();  // both keep their buffers for the next ones
  }
  if (halted.load()) return;
  sending += ']';
  send_events(w.view, sending);
}

void Shell::Impl::flush_all_held() {
  for (auto& [label, w] : windows) flush_held(*w);
}

void Shell::Impl::member_acted(const Win* in) {
  const gint64 now = g_get_monotonic_time();
  std::lock_guard lock(events_mu);
  for (auto& [label, w] : windows) {
    if (w.get() != in) w->out.acted_at = now;
  }
}

// Events ----------------------------------------------------------------------------------------------------------

Result<void> Shell::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      event.find('\0') != std::string_view::npos)
    return fail("event names must be UTF-8 text");
  if (impl_->halted.load()) return {};
  const std::string p = payload_text(payload);
  std::vector<std::string> now;
  {
    std::lock_guard lock(impl_->events_mu);
    for (auto& [label, o] : impl_->outboxes)
      if (impl_->enqueue(*o, event, p)) now.push_back(label);
  }
  for (const auto& label : now) impl_->send_soon(label);
  return {};
}

Result<void> Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      event.find('\0') != std::string_view::npos)
    return fail("event names must be UTF-8 text");
  if (!exists(label)) return fail(fmt::format("window not found: {}", label));
  if (impl_->halted.load()) return {};
  const std::string p = payload_text(payload);
  bool now = false;
  {
    std::lock_guard lock(impl_->events_mu);
    auto it = impl_->outboxes.find(label);
    now = it != impl_->outboxes.end() && impl_->enqueue(*it->second, event, p);
  }
  if (now) impl_->send_soon(std::string(label));
  return {};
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
