#include "tracker/desktop_idle.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <wayland-client.h>

#include "platform/base/log.hpp"
#include "platform/base/os_error.hpp"
#include "tracker/ext-idle-notify-v1-client-protocol.h"
#include "tracker/idle-client-protocol.h"
#include "tracker/sleeper.hpp"

namespace kelvaro::tracker {
namespace {

constexpr std::string_view kDesktopIdleTarget = "kelvaro_lib::tracker::desktop_idle";
// A D-Bus answer that takes longer than this is taken for a lost service.
constexpr int kCallTimeoutMs = 1000;

std::chrono::milliseconds steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// ---- the idle protocols of Wayland compositors -------------------------------------------------------------------

// A notification of kWaylandIdleStep: between "resumed" (or its creation) and "idled" the member was never quiet
// for a whole step. The first step after the creation tells nothing yet: "idled" at its end means quiet since the
// creation, no "idled" means input during it.
class WaylandIdle final : public IdleClock {
 public:
  explicit WaylandIdle(wl_display* d) : display_(d) {}
  ~WaylandIdle() override {
    if (ext_notification_) ext_idle_notification_v1_destroy(ext_notification_);
    if (ext_notifier_) ext_idle_notifier_v1_destroy(ext_notifier_);
    if (kde_timeout_) org_kde_kwin_idle_timeout_release(kde_timeout_);
    if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }
  WaylandIdle(const WaylandIdle&) = delete;
  WaylandIdle& operator=(const WaylandIdle&) = delete;

  Result<void> init() {
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {on_global, on_global_remove};
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland registry round trip failed");
    if (seat_ == nullptr) return fail("the compositor offers no wl_seat");
    const auto step = static_cast<std::uint32_t>(kWaylandIdleStep.count());
    if (ext_notifier_ != nullptr) {
      ext_notification_ = ext_idle_notifier_v1_get_idle_notification(ext_notifier_, step, seat_);
      static const ext_idle_notification_v1_listener l = {on_ext_idled, on_ext_resumed};
      ext_idle_notification_v1_add_listener(ext_notification_, &l, this);
      name_ = "ext-idle-notify-v1";
    } else if (kde_idle_ != nullptr) {
      kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, step);
      static const org_kde_kwin_idle_timeout_listener l = {on_kde_idle, on_kde_resumed};
      org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &l, this);
      name_ = "org_kde_kwin_idle";
    } else {
      return fail("the compositor offers neither ext-idle-notify-v1 nor org_kde_kwin_idle");
    }
    created_at_ = steady_ms();
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland idle notification round trip failed");
    return {};
  }

  Result<std::chrono::milliseconds> idle_for() override {
    if (auto r = dispatch(); !r) return fail(r.error());
    const auto now = steady_ms();
    if (idled_at_) return kWaylandIdleStep + (now - *idled_at_);
    if (!heard_ && now - created_at_ < kWaylandIdleStep + kSettle) {
      return now - created_at_;  // not known yet: no input claimed
    }
    return std::chrono::milliseconds(0);
  }

  std::string name() const override { return name_; }

 private:
  // How long after its step an "idled" may still be on its way.
  static constexpr std::chrono::milliseconds kSettle{500};

  // Reads and dispatches what the compositor sent, without waiting.
  Result<void> dispatch() {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return fail("the Wayland connection was lost");
    }
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      return fail("the Wayland connection was lost");
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      wl_display_cancel_read(display_);
      return {};
    }
    if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
      return fail("the Wayland connection was lost");
    }
    return {};
  }

  void idled() {
    heard_ = true;
    idled_at_ = steady_ms();
  }
  void resumed() {
    heard_ = true;
    idled_at_.reset();
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t id, const char* interface,
                        std::uint32_t /*version*/) {
    auto* self = static_cast<WaylandIdle*>(data);
    const std::string_view iface = interface;
    if (iface == wl_seat_interface.name && self->seat_ == nullptr) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
    } else if (iface == ext_idle_notifier_v1_interface.name) {
      self->ext_notifier_ =
          static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, id, &ext_idle_notifier_v1_interface, 1));
    } else if (iface == org_kde_kwin_idle_interface.name) {
      self->kde_idle_ =
          static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, id, &org_kde_kwin_idle_interface, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static void on_ext_idled(void* data, ext_idle_notification_v1*) { static_cast<WaylandIdle*>(data)->idled(); }
  static void on_ext_resumed(void* data, ext_idle_notification_v1*) { static_cast<WaylandIdle*>(data)->resumed(); }
  static void on_kde_idle(void* data, org_kde_kwin_idle_timeout*) { static_cast<WaylandIdle*>(data)->idled(); }
  static void on_kde_resumed(void* data, org_kde_kwin_idle_timeout*) { static_cast<WaylandIdle*>(data)->resumed(); }

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* ext_notifier_ = nullptr;
  ext_idle_notification_v1* ext_notification_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
  std::string name_;
  std::chrono::milliseconds created_at_{0};
  bool heard_ = false;
  std::optional<std::chrono::milliseconds> idled_at_;
};

// ---- the D-Bus idle services ---------------------------------------------------------------------------------

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? std::string(error->message) : std::string("unknown error"); }
};

// One service's idle-time method on a connection of its own to the session bus (never the process's shared one,
// which GTK also uses). The answer is milliseconds, of the type `reply_type` names: "(t)" (64 bits) or "(u)" (32).
class DbusIdle final : public IdleClock {
 public:
  struct Method {
    const char* name;  // the interface, also the bus name
    const char* path;
    const char* member;
    const char* reply_type;
  };

  DbusIdle(GDBusConnection* c, Method m) : c_(c), m_(m) {}
  ~DbusIdle() override { g_object_unref(c_); }
  DbusIdle(const DbusIdle&) = delete;
  DbusIdle& operator=(const DbusIdle&) = delete;

  Result<std::chrono::milliseconds> idle_for() override {
    GErrorText e;
    GVariant* reply =
        g_dbus_connection_call_sync(c_, m_.name, m_.path, m_.name, m_.member, nullptr, G_VARIANT_TYPE(m_.reply_type),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e.error);
    if (reply == nullptr) return fail(fmt::format("{}.{}: {}", m_.name, m_.member, e.text()));
    std::uint64_t ms = 0;
    if (std::string_view(m_.reply_type) == "(t)") {
      guint64 v = 0;
      g_variant_get(reply, "(t)", &v);
      ms = v;
    } else {
      guint32 v = 0;
      g_variant_get(reply, "(u)", &v);
      ms = v;
    }
    g_variant_unref(reply);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX / 2)));
  }

  std::string name() const override { return m_.name; }

 private:
  GDBusConnection* c_;
  Method m_;
};

Result<std::unique_ptr<IdleClock>> open_dbus_idle(DbusIdle::Method m) {
  GErrorText e;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (address == nullptr) return fail(fmt::format("{}: no session bus: {}", m.name, e.text()));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e.error);
  g_free(address);
  if (c == nullptr) return fail(fmt::format("{}: no session bus: {}", m.name, e.text()));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  auto clock = std::make_unique<DbusIdle>(c, m);
  if (auto first = clock->idle_for(); !first) return fail(first.error());
  return std::unique_ptr<IdleClock>(std::move(clock));
}

void emit_idle_event(const EventSinkPtr& events, const char* event) {
  if (!events) return;
  try {
    (void)events->emit_all(event, nullptr);
  } catch (...) {
  }
}

}  // namespace

Result<std::unique_ptr<IdleClock>> open_wayland_idle() {
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) return fail("cannot connect to the Wayland display: " + os_error_text(errno));
  auto clock = std::make_unique<WaylandIdle>(d);
  if (auto r = clock->init(); !r) return fail(r.error());
  return std::unique_ptr<IdleClock>(std::move(clock));
}

Result<std::unique_ptr<IdleClock>> open_mutter_idle() {
  // GetIdletime answers milliseconds.
  return open_dbus_idle({"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime", "(t)"});
}

Result<std::unique_ptr<IdleClock>> open_screensaver_idle() {
  // KDE's GetSessionIdleTime answers milliseconds too.
  return open_dbus_idle({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "GetSessionIdleTime", "(u)"});
}

Result<std::unique_ptr<IdleClock>> open_desktop_idle() {
  std::string why;
  auto note = [&why](const Error& e) {
    if (!why.empty()) why += "; ";
    why += e.message;
  };
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    auto w = open_wayland_idle();
    if (w) return w;
    note(w.error());
  }
  for (auto* open : {open_mutter_idle, open_screensaver_idle}) {
    auto c = open();
    if (c) return c;
    note(c.error());
  }
  return fail(why);
}

bool note_idle_time(const models::ActivityState& state, UtcTime now, std::chrono::milliseconds idle,
                    std::chrono::milliseconds span) {
  if (idle < std::chrono::milliseconds(0) || idle >= span) return false;
  const auto at = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch() - idle).count();
  if (at <= 0) return false;
  state.any_input->store(true);
  const auto secs = static_cast<std::uint64_t>(at);
  std::uint64_t seen = state.last_activity_secs->load();
  while (seen < secs && !state.last_activity_secs->compare_exchange_weak(seen, secs)) {
  }
  return true;
}

void run_desktop_idle(DesktopIdleEnv env, models::ActivityState state, std::stop_token stop) {
  if (!env.clock) env.clock = SystemClock::shared();
  Sleeper sleeper;
  std::string last_failure;
  while (!stop.stop_requested()) {
    auto opened = env.open ? env.open() : fail("no desktop idle source");
    if (!opened || !*opened) {
      const std::string why = opened ? "no desktop idle source" : opened.error().message;
      if (why != last_failure) {
        log::warn(kDesktopIdleTarget, "[tracker] the desktop offers no idle time ({}); only input that X11 sees counts",
                  why);
        last_failure = why;
      }
      emit_idle_event(env.events, "desktop-idle-missing");
      sleeper.sleep_for(env.reopen_delay, stop);
      continue;
    }
    last_failure.clear();
    std::unique_ptr<IdleClock> clock = std::move(*opened);
    log::info(kDesktopIdleTarget, "[tracker] activity from the desktop's idle time: {}", clock->name());
    emit_idle_event(env.events, "desktop-idle-available");
    auto asked = std::chrono::steady_clock::now();
    for (;;) {
      // Nothing asks while nothing reads the input: the wait ends with the rise or the stop.
      const std::stop_token wanted = state.input_wanted->until_wanted();
      if (!wanted.stop_requested()) {
        std::stop_source either;
        const std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
        const std::stop_callback on_rise(wanted, [&either] { either.request_stop(); });
        sleeper.sleep_for(std::chrono::hours(24), either.get_token());
        asked = std::chrono::steady_clock::now() - env.interval;
      } else {
        sleeper.sleep_for(env.interval, stop);
      }
      if (stop.stop_requested()) return;
      if (!state.input_wanted->get()) continue;
      auto idle = clock->idle_for();
      const auto now = std::chrono::steady_clock::now();
      if (!idle) {
        log::warn(kDesktopIdleTarget, "[tracker] the desktop's idle time is lost ({}); asking again in {}s",
                  idle.error().message, std::chrono::duration_cast<std::chrono::seconds>(env.reopen_delay).count());
        break;
      }
      const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - asked);
      asked = now;
      (void)note_idle_time(state, env.clock->utc_now(), *idle, span);
    }
    clock.reset();
    sleeper.sleep_for(env.reopen_delay, stop);
  }
}

void spawn_desktop_idle(EventSinkPtr events, models::ActivityState state) {
  try {
    std::thread([events = std::move(events), state = std::move(state)]() mutable {
      pthread_setname_np(pthread_self(), "desktop-idle");
      try {
        DesktopIdleEnv env;
        env.events = std::move(events);
        run_desktop_idle(std::move(env), std::move(state), std::stop_token{});
      } catch (const std::exception& e) {
        log::error(kDesktopIdleTarget, "[tracker] the desktop-idle thread ended: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kDesktopIdleTarget, "[tracker] could not start the desktop-idle thread: {}", e.what());
  }
}

}  // namespace kelvaro::tracker
